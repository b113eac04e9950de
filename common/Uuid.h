#pragma once
#include <string>

namespace velmora::quillwren {
// Random version-4 UUID text ("xxxxxxxx-xxxx-4xxx-Vxxx-xxxxxxxxxxxx", V one of 8, 9, a, b)
// from the process-wide Mersenne Twister. Safe to call from any thread.
std::string generateUuid();
}  // namespace velmora::quillwren
