// The JSON record layer: parse, read records with exact messages, write them
// in declared order. Include this one header.
#pragma once

#include "json/codec.hpp"
#include "json/record.hpp"
#include "json/value.hpp"
