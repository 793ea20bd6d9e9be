#pragma once
// Telnet option negotiation by RFC 1143's "Q method": for every option, one
// state for this end (WILL/WONT, "us") and one for the peer (DO/DONT, "him"),
// each NO, YES, WANTNO or WANTYES with a queued opposite request. An answer
// is sent only when the state changes, so two ends that both follow the
// rules never loop, whatever they send and in whichever order the requests
// cross; a request that repeats the state in force is not answered.

#include <array>
#include <bitset>
#include <cstdint>
#include <initializer_list>
#include <string>

namespace quillan {

namespace Telnet {
inline constexpr uint8_t Iac = 255;
inline constexpr uint8_t Dont = 254;
inline constexpr uint8_t Do = 253;
inline constexpr uint8_t Wont = 252;
inline constexpr uint8_t Will = 251;
inline constexpr uint8_t Sb = 250;
inline constexpr uint8_t Se = 240;

inline constexpr uint8_t Binary = 0;
inline constexpr uint8_t Echo = 1;
inline constexpr uint8_t SuppressGoAhead = 3;
inline constexpr uint8_t ComPortOption = 44;
}  // namespace Telnet

// What a received verb changed: this end's side or the peer's of the option
// turned on or off. None: nothing changed (a repetition, a refusal).
enum class TOptionChange { None, LocalOn, LocalOff, RemoteOn, RemoteOff };

class TTelnetOptions {
public:
  // Local: the options this end agrees to perform when asked (DO answered by
  // WILL); Remote: the options it lets the peer perform (WILL answered by
  // DO). Everything else is refused (WONT, DONT).
  TTelnetOptions(std::initializer_list<uint8_t> Local, std::initializer_list<uint8_t> Remote);

  // Verb (WILL, WONT, DO or DONT) about Option came from the peer: appends
  // the answer, if the rules call for one, to Reply.
  TOptionChange Received(uint8_t Verb, uint8_t Option, std::string& Reply);

  // This end asks to turn its own side of Option on or off (WILL/WONT), or
  // the peer's (DO/DONT). A request already under way is queued, not sent
  // twice; one that repeats the state in force sends nothing.
  void AskLocal(uint8_t Option, bool Enable, std::string& Reply);
  void AskRemote(uint8_t Option, bool Enable, std::string& Reply);

  bool LocalOn(uint8_t Option) const { return Local[Option].State == TState::Yes; }
  bool RemoteOn(uint8_t Option) const { return Remote[Option].State == TState::Yes; }

private:
  enum class TState : uint8_t { No, Yes, WantNo, WantYes };
  struct TSide {
    TState State = TState::No;
    bool Opposite = false;  // the queue bit: the other request follows the one under way
  };
  // The verbs that say yes and no for one side: WILL/WONT for this end's,
  // DO/DONT for the peer's.
  struct TVerbs {
    uint8_t Yes;
    uint8_t No;
  };
  // The rules for one side: Positive is a WILL (peer's side) or a DO (own side).
  static bool Receive(TSide& Side, bool Positive, bool Acceptable, uint8_t Option, TVerbs Answer,
                      std::string& Reply, bool& Changed);
  static void Ask(TSide& Side, bool Enable, uint8_t Option, TVerbs Request, std::string& Reply);
  static void Send(std::string& Reply, uint8_t Verb, uint8_t Option);

  std::array<TSide, 256> Local{};
  std::array<TSide, 256> Remote{};
  std::bitset<256> LocalAcceptable;
  std::bitset<256> RemoteAcceptable;
};

}  // namespace quillan
