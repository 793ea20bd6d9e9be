#include "net/tlsmemory.h"

#include <algorithm>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

namespace quillan {

namespace {

// Plaintext goes to SSL_write at most this much at a time: one call makes at
// most a few full records.
constexpr size_t WriteSlice = 64 * 1024;

}  // namespace

ssl_st* NewMemorySsl(ssl_ctx_st* Context, bio_st*& Incoming, bio_st*& Outgoing) {
  ssl_st* Ssl = Context ? SSL_new(Context) : nullptr;
  Incoming = BIO_new(BIO_s_mem());
  Outgoing = BIO_new(BIO_s_mem());
  if (!Ssl || !Incoming || !Outgoing) {
    BIO_free(Incoming);
    BIO_free(Outgoing);
    SSL_free(Ssl);
    Incoming = Outgoing = nullptr;
    ERR_clear_error();
    return nullptr;
  }
  // Reading an empty buffer is "want more", not the end of the stream.
  BIO_set_mem_eof_return(Incoming, -1);
  BIO_set_mem_eof_return(Outgoing, -1);
  SSL_set_bio(Ssl, Incoming, Outgoing);
  return Ssl;
}

void TakeTlsOutput(bio_st* Outgoing, std::string& Into) {
  char* Data = nullptr;
  const long Length = BIO_get_mem_data(Outgoing, &Data);
  if (Length <= 0) return;
  Into.append(Data, static_cast<size_t>(Length));
  (void)BIO_reset(Outgoing);
}

bool ReadTlsRecords(ssl_st* Ssl, bio_st* Outgoing, std::string& Plain, std::string& Reply, bool& PeerClosed) {
  char Buffer[16 * 1024];
  for (;;) {
    ERR_clear_error();
    const int Count = SSL_read(Ssl, Buffer, sizeof Buffer);
    if (Count > 0) {
      Plain.append(Buffer, static_cast<size_t>(Count));
      continue;
    }
    // Reading may answer the peer (a key update), and the close below writes.
    const int Kind = SSL_get_error(Ssl, Count);
    if (Kind == SSL_ERROR_WANT_READ) break;
    if (Kind == SSL_ERROR_ZERO_RETURN) {
      // The peer ended the session in order; its TCP close follows. Answer
      // with ours and drop whatever else comes.
      PeerClosed = true;
      ERR_clear_error();
      (void)SSL_shutdown(Ssl);
      break;
    }
    TakeTlsOutput(Outgoing, Reply);
    return false;
  }
  TakeTlsOutput(Outgoing, Reply);
  ERR_clear_error();
  return true;
}

bool EncryptTls(ssl_st* Ssl, bio_st* Outgoing, std::string_view Plain, std::string& Wire) {
  while (!Plain.empty()) {
    const size_t Slice = std::min(Plain.size(), WriteSlice);
    ERR_clear_error();
    // Into a memory buffer SSL_write takes everything or fails.
    const int Written = SSL_write(Ssl, Plain.data(), static_cast<int>(Slice));
    if (Written <= 0) {
      TakeTlsOutput(Outgoing, Wire);
      return false;
    }
    Plain.remove_prefix(static_cast<size_t>(Written));
  }
  TakeTlsOutput(Outgoing, Wire);
  return true;
}

}  // namespace quillan
