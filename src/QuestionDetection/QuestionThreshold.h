#pragma once

namespace tessary {

// The confidence a question decision must reach for a given sensitivity; equal to it passes.
namespace QuestionThreshold {

// 0.8 at sensitivity 0, 0.5 at 0.5, 0.2 at 1; the sensitivity is clamped to 0..1 and NaN counts as 0.5.
double value(double sensitivity);

} // namespace QuestionThreshold
} // namespace tessary
