#include "platform/serial.h"

class TVaCommPrivate {};

TVaComm::TVaComm(QObject* Parent) : QObject(Parent), D(std::make_unique<TVaCommPrivate>()) {}
TVaComm::~TVaComm() = default;

std::string TVaComm::PortItem() const { return "COM" + std::to_string(PortNum); }
std::string TVaComm::DevicePath() const { return "/dev/ttyS" + std::to_string(PortNum - 1); }
void TVaComm::Open() { throw EVaCommError("Cannot open " + PortItem()); }
void TVaComm::Close() {}
bool TVaComm::Active() const { return false; }
std::string TVaComm::ReadText() { return {}; }
void TVaComm::WriteText(const std::string&) {}
int TVaComm::WriteBufFree() const { return 0; }
