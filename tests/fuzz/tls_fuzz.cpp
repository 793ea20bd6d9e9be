// Any bytes on the TLS port, before, during and after a handshake: the
// server side's TLS layer never fails without saying why in words, never
// gives plaintext before its handshake is done, holds back at most its bound
// of outgoing plaintext, and after a real handshake takes the client's data
// intact whatever bytes follow it.
//
// The first input byte chooses: bit 0, whether a real client (OpenSSL, in
// memory) makes a handshake first (refused under mutual TLS: its certificate
// is one for servers); bit 1, mutual TLS; bits 2-7, the size of the reads the
// rest of the input is split into.

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <unistd.h>

#include "net/selfsignedcertificate.h"
#include "net/tlslayer.h"
#include "net/tlsservercontext.h"

using namespace quillan;

namespace {

struct TSetup {
  std::string Certificate, Key;
  std::shared_ptr<const TTlsServerContext> Server, Mutual;
  SSL_CTX* Client = nullptr;
};

const TSetup& Setup() {
  static const TSetup Made = [] {
    TSetup S;
    char Folder[] = "/tmp/quillan-fuzz-tls-XXXXXX";
    if (!::mkdtemp(Folder)) std::abort();
    S.Certificate = std::string(Folder) + "/server.crt";
    S.Key = std::string(Folder) + "/server.key";
    std::string Fingerprint, Why;
    if (!MakeSelfSignedCertificate({S.Certificate, S.Key, "localhost"}, Fingerprint, Why)) std::abort();
    S.Server = TTlsServerContext::Load({S.Certificate, S.Key, ""}, Why);
    // The certificate is its own authority: a client that shows it is accepted.
    S.Mutual = TTlsServerContext::Load({S.Certificate, S.Key, S.Certificate}, Why);
    if (!S.Server || !S.Mutual) std::abort();
    S.Client = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(S.Client, SSL_VERIFY_NONE, nullptr);
    if (SSL_CTX_use_certificate_file(S.Client, S.Certificate.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(S.Client, S.Key.c_str(), SSL_FILETYPE_PEM) != 1)
      std::abort();
    return S;
  }();
  return Made;
}

std::string Drain(BIO* Bio) {
  std::string Bytes;
  char Buffer[4096];
  int Got;
  while ((Got = BIO_read(Bio, Buffer, sizeof Buffer)) > 0) Bytes.append(Buffer, size_t(Got));
  return Bytes;
}

// A real client's handshake with Layer, then a line of data from it; true
// when the layer took the handshake and handed over the data intact.
bool Handshake(TTlsLayer& Layer, std::string& Plain) {
  SSL* Client = SSL_new(Setup().Client);
  BIO* In = BIO_new(BIO_s_mem());
  BIO* Out = BIO_new(BIO_s_mem());
  SSL_set_bio(Client, In, Out);
  SSL_set_connect_state(Client);
  bool Done = false;
  for (int Round = 0; Round < 10 && !Done; ++Round) {
    SSL_do_handshake(Client);
    std::string Reply;
    if (!Layer.FromWire(Drain(Out), Plain, Reply)) break;
    BIO_write(In, Reply.data(), int(Reply.size()));
    Done = Layer.Ready() && SSL_is_init_finished(Client);
  }
  if (Done) {
    const std::string Line = "client data \xff\x00\r\n";
    SSL_write(Client, Line.data(), int(Line.size()));
    std::string Reply;
    Done = Layer.FromWire(Drain(Out), Plain, Reply) && Plain == Line;
  }
  SSL_free(Client);
  ERR_clear_error();
  return Done;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size == 0) return 0;
  const TSetup& S = Setup();
  const uint8_t Mode = Data[0];
  const std::string_view Input(reinterpret_cast<const char*>(Data) + 1, Size - 1);
  const bool AfterHandshake = Mode & 1;
  TTlsLayer Layer(Mode & 2 ? S.Mutual : S.Server);
  std::string Plain, Reply, Wire;
  // As the server accepts the connection; then data the user sends at once
  // is held back until the handshake is done.
  if (!Layer.FromWire({}, Plain, Reply) || !Layer.ToWire("early", Wire) || !Wire.empty()) __builtin_trap();
  if (AfterHandshake) {
    // The client's certificate is the server's own, made for servers only:
    // under mutual TLS it is refused in words, and the connection ends.
    const bool Mutual = Mode & 2;
    if (Handshake(Layer, Plain) == Mutual) __builtin_trap();
    if (Mutual) {
      if (Layer.Failure().rfind("TLS handshake failed: ", 0) != 0 || !Plain.empty()) __builtin_trap();
      ERR_clear_error();
      return 0;
    }
    Plain.clear();
  }
  const size_t Step = 1 + (Mode >> 2) * 37;
  bool Open = true;
  for (size_t At = 0; Open && At < Input.size(); At += Step) {
    Open = Layer.FromWire(Input.substr(At, Step), Plain, Reply);
    // Plaintext only from a connection whose handshake is done: no bytes of
    // a fuzzer's make complete one.
    if (!Layer.Ready() && !Plain.empty()) __builtin_trap();
    if (Open) Open = Layer.ToWire(std::string(At % 3000, 'x'), Wire);
  }
  if (Open != Layer.Failure().empty()) __builtin_trap();
  if (!Open && Layer.Failure().rfind("TLS", 0) != 0) __builtin_trap();
  if (!AfterHandshake && Layer.Ready()) __builtin_trap();
  ERR_clear_error();
  return 0;
}
