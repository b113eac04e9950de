/*
 * Numbers events as they are constructed and turns event and component values into printable
 * names. Both tables expand the macro lists that also make the enumerations, so entry i spells
 * value i. The toString and stream functions go through nameOf, which holds the bounds check.
 */
#include "common/Event.h"

#include <array>
#include <atomic>
#include <ostream>

namespace velmora::quillwren {
namespace {

#define QW_NAME(name) #name,
constexpr std::array<const char*, kEventIdCount> kEventNames = {QW_EVENT_IDS(QW_NAME)};
constexpr std::array<const char*, kComponentIdCount> kComponentNames = {QW_COMPONENT_IDS(QW_NAME)};
#undef QW_NAME

constexpr const char* kUnknownName = "UNKNOWN";

// Starts at 0 before main runs (constant initialisation), so events built by static
// initialisers are numbered too.
constinit std::atomic<uint64_t> g_eventCounter{0};

}  // namespace

// fetch_add returns the value before the increment, so threads building events at the same time
// still get different serials.
Event::Event(ComponentId source, EventId id) : serial(g_eventCounter.fetch_add(1)), source(source), id(id) {}

const char* nameOf(EventId id) {
  auto index = static_cast<size_t>(id);
  // A cast can produce a number without an enumerator, such as 86, which would index past the
  // table.
  return index < kEventNames.size() ? kEventNames[index] : kUnknownName;
}

const char* nameOf(ComponentId id) {
  auto index = static_cast<size_t>(id);
  return index < kComponentNames.size() ? kComponentNames[index] : kUnknownName;
}

std::string_view toString(EventId id) { return nameOf(id); }
std::string_view toString(ComponentId id) { return nameOf(id); }

std::ostream& operator<<(std::ostream& out, EventId id) { return out << nameOf(id); }
std::ostream& operator<<(std::ostream& out, ComponentId id) { return out << nameOf(id); }

}  // namespace velmora::quillwren
