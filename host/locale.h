// The user's message language as the host's locale names it.
#pragma once
#include <string>

// From the first of LC_ALL, LC_MESSAGES and LANG that is set and not empty, of the
// form language[_REGION][.codeset][@modifier]: the language in lower case and the
// region in upper case (empty when absent). False when none is set, and for "C" and
// "POSIX", which name no language.
bool host_message_locale(std::string* language, std::string* region);
