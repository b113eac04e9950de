#pragma once
// Starts the browser that shows the user interface (--browser-cmd), once, through the shell.

#include <string>

namespace velmora::quillwren {

// The command with its first "file://./" replaced by the file URL of the directory cwd
// ("file://" + cwd + "/./"), so that a page named relative to "file://./" opens from there.
std::string browserCommandFor(const std::string& command, const std::string& cwd);

// Replaces as above with the process's working directory, logs the command and runs it
// through the shell (runShellCommand: it holds no descriptor of the daemon but 0 to 2); blocks
// until the command returns. An empty command runs nothing.
void startBrowser(const std::string& command);

// Runs startBrowser on a detached thread of its own: the browser lives as long as it likes
// and shares nothing with the daemon. An empty command starts no thread.
void launchBrowser(std::string command);

}  // namespace velmora::quillwren
