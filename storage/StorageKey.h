#pragma once
// Keys of the settings store and the byte caches become file-system paths, and some of them
// come from the phone and the user interface. Only keys that stay below the store's root are
// accepted.

#include <string_view>

namespace velmora::quillwren::storage {

// One path component: not empty, not "." or "..", no '/' or NUL, at most NAME_MAX bytes, and
// not the name of a partly written file (see AtomicFile.h).
bool isValidKeyComponent(std::string_view name);

// Components separated by single '/': no leading or trailing '/', no empty component.
bool isValidKey(std::string_view key);

}  // namespace velmora::quillwren::storage
