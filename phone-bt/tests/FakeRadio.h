#pragma once
// Stands in for the Bluetooth radio in tests. The SDP socket step hands out ends of Unix
// SOCK_SEQPACKET socketpairs; a responder thread on the other end answers libbluetooth's
// requests with records built by libbluetooth's own builders and sdp_gen_record_pdu. The
// HCI table answers with fixed values.

#include <bluetooth/bluetooth.h>
#include <bluetooth/sdp.h>
#include <bluetooth/sdp_lib.h>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmora::quillwren::testing {

// A 128-bit UUID from its text, decoded here digit by digit (independent of the code under test).
uuid_t uuidFromText(const std::string& text);
// A service record of class classUuid; with channel > 0 an RFCOMM descriptor on that
// channel follows L2CAP, without it only L2CAP is listed.
sdp_record_t* serviceRecord(const uuid_t& classUuid, uint8_t channel, uint32_t handle);
// A browse group descriptor whose group is groupUuid.
sdp_record_t* browseGroupRecord(const uuid_t& groupUuid, uint32_t handle);

class FakeRadio {
 public:
  // kMalformed answers attribute lists whose lengths run past their end, a shape that sends
  // libbluetooth's own record reader into an endless loop.
  enum class Answer { kRecords, kWrongTransaction, kMalformed };

  // Installs the fake SDP socket step and HCI table for the process; the destructor restores
  // the real ones and closes the cached SDP session.
  FakeRadio();
  ~FakeRadio();
  FakeRadio(const FakeRadio&) = delete;
  FakeRadio& operator=(const FakeRadio&) = delete;

  // A search for uuidText (any case) answers these records (the radio owns them).
  void answer(const std::string& uuidText, sdp_record_t* record);
  // The next connect attempts fail with these errno values, in order (then they succeed).
  void failConnects(std::vector<int> errors);
  void failOpens(int error);
  void setAnswer(Answer answer) { m_answer = answer; }

  int opens() const { return m_opens; }
  int connects() const { return m_connects; }
  int requests() const { return m_requests; }

  // HCI values.
  std::atomic<int> rssi{-42};
  std::atomic<int> remoteNameResult{0};
  std::string remoteName = "Test Phone";  // set before use
  std::string localName = "quillwren";     // set before use

  static FakeRadio* current();

 private:
  static int openSocket(bool nonBlocking, bool lingerOnClose);
  static int connectSocket(int fd, const bdaddr_t& address);
  void serve(int fd);
  std::vector<uint8_t> response(const uint8_t* request, size_t size);

  mutable std::mutex m_mutex;
  std::map<std::string, std::vector<sdp_record_t*>> m_records;
  std::deque<int> m_connectErrors;
  int m_openError = 0;
  std::vector<std::thread> m_responders;
  std::vector<int> m_responderEnds;
  std::atomic<bool> m_stopping{false};
  std::atomic<Answer> m_answer{Answer::kRecords};
  std::atomic<int> m_opens{0};
  std::atomic<int> m_connects{0};
  std::atomic<int> m_requests{0};
};

}  // namespace velmora::quillwren::testing
