// Test helper: the seed of a randomized test. QB_TEST_SEED repeats a run; without it every run
// draws a new seed, which the test prints (SCOPED_TRACE) so that a failure can be repeated.
#pragma once

unsigned QBTestSeed();
