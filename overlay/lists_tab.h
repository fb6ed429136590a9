// The lists tab: the game's coach candidates, scout candidates and European player
// list, with picks written as lines of lists.txt; and the grade text that the
// staff tab shares. Frame-clock thread only.
#pragma once
#include <cstdint>
#include <string>

// "?" for a negative grade; the number alone with numericOnly, else the letter
// with the number in brackets ("A(13)").
std::string gradeLabel(int32_t value, bool numericOnly);
