#pragma once
#include <string>
#include <utility>

// Splits at the last '/': {"a/b/", "c.wav"}; {"./", "c.wav"} when there is no '/'.
std::pair<std::string, std::string> splitPath(const std::string& path);
