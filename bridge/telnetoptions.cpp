/*
 * Tracks Telnet option negotiation for each option byte, separately for the local side (what this
 * end does: WILL/WONT) and the remote side (what the peer does: DO/DONT). Each side holds a state
 * plus an Opposite flag, which queues a change of mind while a request is outstanding. The
 * constructor fixes which options may be agreed. Received handles the peer's verbs and
 * AskLocal/AskRemote start this end's requests. All three append any answer bytes to Reply, and
 * both paths go through the shared Receive and Ask routines.
 */
#include "bridge/telnetoptions.h"

namespace quillan {

TTelnetOptions::TTelnetOptions(std::initializer_list<uint8_t> LocalOptions,
                               std::initializer_list<uint8_t> RemoteOptions) {
  // Options left out of these lists are refused whenever the peer asks for them.
  for (uint8_t Option : LocalOptions) LocalAcceptable.set(Option);
  for (uint8_t Option : RemoteOptions) RemoteAcceptable.set(Option);
}

// Appends the three-byte command IAC, verb, option.
void TTelnetOptions::Send(std::string& Reply, uint8_t Verb, uint8_t Option) {
  Reply += char(Telnet::Iac);
  Reply += char(Verb);
  Reply += char(Option);
}

// RFC 1143, section 7, for one side. Returns whether the side is on
// afterwards; Changed tells whether that differs from before.
bool TTelnetOptions::Receive(TSide& Side, bool Positive, bool Acceptable, uint8_t Option, TVerbs Answer,
                             std::string& Reply, bool& Changed) {
  const bool WasOn = Side.State == TState::Yes;
  if (Positive) {
    switch (Side.State) {
      case TState::No:
        // The peer proposes from No: agree and confirm only for an acceptable option; otherwise
        // refuse and stay No.
        if (Acceptable) {
          Side.State = TState::Yes;
          Send(Reply, Answer.Yes, Option);
        } else {
          Send(Reply, Answer.No, Option);
        }
        break;
      // Already on: a reply here would be answered again, starting a loop.
      case TState::Yes:
        break;
      case TState::WantNo:
        // The peer answered our "no" with "yes": a fault of the peer's, taken
        // as its word without an answer, which would start a loop.
        Side.State = Side.Opposite ? TState::Yes : TState::No;
        Side.Opposite = false;
        break;
      case TState::WantYes:
        // The peer granted our request, but Opposite means we have since asked for the reverse, so
        // request turning it off at once.
        if (Side.Opposite) {
          Side.State = TState::WantNo;
          Side.Opposite = false;
          Send(Reply, Answer.No, Option);
        } else {
          Side.State = TState::Yes;
        }
        break;
    }
  } else {
    switch (Side.State) {
      case TState::No:
        break;
      // The peer turned the option off; this must be acknowledged.
      case TState::Yes:
        Side.State = TState::No;
        Send(Reply, Answer.No, Option);
        break;
      case TState::WantNo:
        // Our "off" was acknowledged; a queued Opposite now asks to turn it on again.
        if (Side.Opposite) {
          Side.State = TState::WantYes;
          Side.Opposite = false;
          Send(Reply, Answer.Yes, Option);
        } else {
          Side.State = TState::No;
        }
        break;
      // The peer refused our request; a refusal needs no answer.
      case TState::WantYes:
        Side.State = TState::No;
        Side.Opposite = false;
        break;
    }
  }
  const bool IsOn = Side.State == TState::Yes;
  // Example: No plus an acceptable positive verb gives Yes and Changed true. WantYes plus a
  // positive verb also gives Changed true, with no bytes sent.
  Changed = IsOn != WasOn;
  return IsOn;
}

void TTelnetOptions::Ask(TSide& Side, bool Enable, uint8_t Option, TVerbs Request, std::string& Reply) {
  switch (Side.State) {
    case TState::No:
      if (Enable) {
        Side.State = TState::WantYes;
        Send(Reply, Request.Yes, Option);
      }
      break;
    case TState::Yes:
      if (!Enable) {
        Side.State = TState::WantNo;
        Send(Reply, Request.No, Option);
      }
      break;
    // A request is outstanding, so no second verb is sent; the wish is stored in Opposite and
    // resolved in Receive. Example: in WantYes, a call with Enable false sets Opposite, and the
    // peer's later WILL leads to WantNo and a DONT.
    case TState::WantNo:
      Side.Opposite = Enable;
      break;
    case TState::WantYes:
      Side.Opposite = !Enable;
      break;
  }
}

TOptionChange TTelnetOptions::Received(uint8_t Verb, uint8_t Option, std::string& Reply) {
  bool Changed = false;
  switch (Verb) {
    // WILL/WONT describe the peer's own side, so Remote state is updated and answered with
    // DO/DONT.
    case Telnet::Will:
    case Telnet::Wont: {
      const bool On = Receive(Remote[Option], Verb == Telnet::Will, RemoteAcceptable.test(Option), Option,
                              {Telnet::Do, Telnet::Dont}, Reply, Changed);
      if (!Changed) return TOptionChange::None;
      return On ? TOptionChange::RemoteOn : TOptionChange::RemoteOff;
    }
    case Telnet::Do:
    case Telnet::Dont: {
      const bool On = Receive(Local[Option], Verb == Telnet::Do, LocalAcceptable.test(Option), Option,
                              {Telnet::Will, Telnet::Wont}, Reply, Changed);
      if (!Changed) return TOptionChange::None;
      return On ? TOptionChange::LocalOn : TOptionChange::LocalOff;
    }
    // Verbs other than the four negotiation verbs change nothing and send nothing.
    default:
      return TOptionChange::None;
  }
}

void TTelnetOptions::AskLocal(uint8_t Option, bool Enable, std::string& Reply) {
  // Asking about our own side uses WILL/WONT; AskRemote uses DO/DONT.
  Ask(Local[Option], Enable, Option, {Telnet::Will, Telnet::Wont}, Reply);
}

void TTelnetOptions::AskRemote(uint8_t Option, bool Enable, std::string& Reply) {
  Ask(Remote[Option], Enable, Option, {Telnet::Do, Telnet::Dont}, Reply);
}

}  // namespace quillan
