#include "app/Unit1.h"

void TForm1::ServerError(TCustomSocket*, int32_t, int32_t, const std::string&) {}
void TForm1::AppException(const std::exception&) {}
void TForm1::BitBtn5Click() {}
