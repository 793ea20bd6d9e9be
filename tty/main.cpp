// quillan-tty: a serial device on this machine for a serial port shared over
// the network (see ttyoptions.cpp for the command line).

#include <csignal>
#include <cstdio>
#include <string>
#include <sys/signalfd.h>
#include <vector>

#include "app/version.h"
#include "net/tlsclientlayer.h"
#include "tty/ptydevice.h"
#include "tty/ttyoptions.h"
#include "tty/ttysession.h"

namespace quillan {

namespace {

// Every message goes to standard error as one line, with the program's name in front.
void Say(const std::string& Words) { std::fprintf(stderr, "quillan-tty: %s\n", Words.c_str()); }

// SIGTERM, SIGINT, SIGUSR1 and SIGHUP come through a descriptor the loop
// watches; SIGPIPE never ends the program (sends use MSG_NOSIGNAL anyway).
int SignalDescriptor() {
  // The signals are blocked before the descriptor is made, so they wait on it instead of taking
  // their default action, which would end the program without removing LINK.
  sigset_t Set;
  sigemptyset(&Set);
  for (int Signal : {SIGTERM, SIGINT, SIGUSR1, SIGHUP}) sigaddset(&Set, Signal);
  if (sigprocmask(SIG_BLOCK, &Set, nullptr) != 0) return -1;
  std::signal(SIGPIPE, SIG_IGN);
  return signalfd(-1, &Set, SFD_NONBLOCK | SFD_CLOEXEC);
}

}  // namespace

}  // namespace quillan

using namespace quillan;

int main(int argc, char** argv) {
  // Line buffering makes each message appear at once, even when standard error is a file or a
  // pipe.
  std::setvbuf(stderr, nullptr, _IOLBF, 0);
  // argv[0] is left out, as ParseTtyOptions expects.
  const TTtyParse Parse = ParseTtyOptions(std::vector<std::string>(argv + 1, argv + argc));
  const TTtyOptions& Options = Parse.Options;
  if (!Parse.Error.empty()) {
    Say(Parse.Error);
    std::fprintf(stderr, "Try 'quillan-tty --help' for more information.\n");
    return 2;
  }
  if (Options.Help) {
    std::fputs(TtyHelpText().c_str(), stdout);
    return 0;
  }
  if (Options.Version) {
    std::printf("quillan-tty %s\n", QUILLAN_VERSION);
    return 0;
  }
  const int Signals = SignalDescriptor();
  if (Signals < 0) {
    Say("cannot watch the signals");
    return 1;
  }
  std::shared_ptr<const TTlsClientContext> Tls;
  if (Options.Tls) {
    std::string Why;
    Tls = TTlsClientContext::Load(
        TTlsClientFiles{Options.Certificate, Options.Key, Options.Authority, Options.Insecure}, Why);
    if (!Tls) {
      Say(Why);
      return 1;
    }
    if (Options.Insecure) Say("--insecure: the server's certificate is not checked");
  }
  std::string Why;
  std::unique_ptr<TPtyDevice> Pty = TPtyDevice::Open(Why);
  if (!Pty) {
    Say(Why);
    return 1;
  }
  // Without --mode, ~0u tells SetAccess to leave the permissions as they are, so only the group
  // changes.
  if ((Options.Mode || !Options.Group.empty()) && !Pty->SetAccess(Options.Mode.value_or(~0u), Options.Group, Why)) {
    Say(Why);
    return 1;
  }
  if (!MakeDeviceLink(Options.Link, Pty->DeviceName(), Why)) {
    Say(Why);
    return 1;
  }
  Say(Options.Link + " -> " + Pty->DeviceName());
  // The session is destroyed in its own scope, which closes its socket, before the link is taken
  // away.
  int Code = 0;
  {
    TTtySession Session(Options, *Pty, Tls, Say);
    Code = Session.Run(Signals);
  }
  // Run gives 0 for SIGTERM or SIGINT and 1 when poll fails; either way the link goes first,
  // unless something else replaced it.
  RemoveDeviceLink(Options.Link, Pty->DeviceName());
  return Code;
}
