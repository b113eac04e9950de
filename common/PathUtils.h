#pragma once
#include <string>
#include <utility>

// Splits at the last '/': {"a/b/", "c.wav"}; {"./", "c.wav"} when there is no '/'.
std::pair<std::string, std::string> splitPath(const std::string& path);
#include <vector>

// Every entry of directory but "." and ".." (of any type), as directory + "/" + name, in byte
// order; empty when the directory cannot be opened.
std::vector<std::string> listDirectory(const std::string& directory);
