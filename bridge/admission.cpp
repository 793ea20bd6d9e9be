#include "app/Unit1.h"

void TForm1::LoadFile(const std::string&) {}
bool TForm1::Banned(const std::string&, int32_t) const { return false; }
void TForm1::VypisKlienty(TClientListMode) {}
void TForm1::ServerClientConnected(TSimpleTCPServer*, TSimpleTCPClient*) {}
void TForm1::ServerClientDisconnected(TSimpleTCPServer*, TSimpleTCPClient*) {}
