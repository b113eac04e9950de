#pragma once
// The layer's container definitions, registered once (the element registrations call this
// first, so that generated subset code works without wweFrontendInstall).

namespace wwe::frontend {

// 0, or 1 when the definitions were refused.
int installDefinitions();

}  // namespace wwe::frontend
