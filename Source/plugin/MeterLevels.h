#pragma once

#include <atomic>

// Levels the processor publishes for the editor's meter, linear (1.0 = full scale).
// The processor writes only "output": the peak of the last processed block.
struct MeterLevels
{
    std::atomic<float> input { 0.0f };
    std::atomic<float> output { 0.0f };
    std::atomic<float> reduction { 0.0f };
};
