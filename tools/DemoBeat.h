#pragma once

#include "plugin/Parameters.h"

#include <utility>

// A beat with every voice in it: what zivo-render plays when no pattern is given,
// and what zivo-snapshot shows in the programmed window.
const std::pair<int, const char*> kDemoBeat[] {
    { 0, "x.....x...x....." }, // kick
    { 1, "....x.......x..." }, // snare
    { 2, "............x..x" }, // clap
    { 3, "x.x.x.x.x.x.x..." }, // closed hat
    { 4, "..............x." }, // open hat
    { 5, ".......x.....x.." }, // tom
    { 6, "...x......x....." }, // rim
};
