#pragma once
// The record work that the server's and the client's TLS layers share: an
// SSL object over two memory buffers, so OpenSSL never touches the socket,
// and the moves of bytes between those buffers and the layer's strings.
// A function that returns false leaves OpenSSL's error queue as it is, so
// the caller can put its reason into words.

#include <string>
#include <string_view>

struct ssl_ctx_st;
struct ssl_st;
struct bio_st;

namespace quillan {

// An SSL object of Context reading Incoming and writing Outgoing, both
// owned by it; nullptr (and nothing left allocated) when memory ran out.
ssl_st* NewMemorySsl(ssl_ctx_st* Context, bio_st*& Incoming, bio_st*& Outgoing);

// Appends what OpenSSL wrote for the peer to Into and empties the buffer.
void TakeTlsOutput(bio_st* Outgoing, std::string& Into);

// Decrypts every whole record waiting into Plain, with whatever OpenSSL
// answers into Reply. A close_notify from the peer sets PeerClosed and is
// answered. False: a bad record.
bool ReadTlsRecords(ssl_st* Ssl, bio_st* Outgoing, std::string& Plain, std::string& Reply, bool& PeerClosed);

// Encrypts Plain into Wire. False: OpenSSL refused to write.
bool EncryptTls(ssl_st* Ssl, bio_st* Outgoing, std::string_view Plain, std::string& Wire);

}  // namespace quillan
