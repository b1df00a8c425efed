// Text between the platform's UTF-16 and the UTF-8 the listing is built in.
#pragma once

#include <string>

std::string Utf8(const std::wstring& text);
std::wstring Utf16(const std::string& text);
