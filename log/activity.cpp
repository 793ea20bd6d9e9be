#include "app/Unit1.h"

void TForm1::LogniText(const std::string&) {}
void TForm1::UpdateFileName() {}
void TForm1::Button1Click() {}
void TForm1::Button2Click() {}
void TForm1::OpenLogFile() {}
void TForm1::CloseLogFile() {}
