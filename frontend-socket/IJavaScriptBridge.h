#pragma once
// The user-interface side of the front end: the page in the device's browser, reached over
// one or more WebSocket connections. Owned and driven by FrontEndManager on the loop thread.

#include <string>

namespace velmora::quillwren {

class IJavaScriptBridge {
 public:
  virtual ~IJavaScriptBridge() = default;
  // Sends the text as one text frame to every open connection. Loop thread only; never
  // throws: a connection that cannot take the text is logged and closed, the others still
  // get it. False when the text is refused whole (no connection may take it, none is at
  // fault): a text that is not to be sent is not to be kept for later pages either.
  virtual bool send(const std::string& text) = 0;
};

}  // namespace velmora::quillwren
