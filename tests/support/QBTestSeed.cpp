/*
 * Reads a decimal seed from the environment, else draws from std::random_device.
 */
#include "QBTestSeed.h"

#include <cstdlib>
#include <random>

unsigned QBTestSeed() {
    const char* text = std::getenv("QB_TEST_SEED");
    return text != nullptr ? static_cast<unsigned>(std::strtoul(text, nullptr, 10)) : std::random_device()();
}
