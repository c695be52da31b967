#pragma once
// The limiter now lives with the console lines in formats/; the links that
// use it include it from here still.
#include "formats/report_limiter.hpp"
