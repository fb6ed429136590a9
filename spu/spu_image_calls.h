// The SPU image system calls that the runtime's raw rows forward to (each stores
// its result into r3 itself).
#pragma once
#include <cstdint>

#include "core/ppu_context.h"

uint64_t sys_spu_image_import(ppu_context* ctx);
uint64_t sys_spu_image_open(ppu_context* ctx);
