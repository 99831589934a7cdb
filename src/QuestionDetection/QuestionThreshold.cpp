/*
 * Lowers the required confidence in a straight line as sensitivity rises, testing for NaN first
 * because std::clamp would pass it through.
 */
#include "QuestionDetection/QuestionThreshold.h"

#include <algorithm>
#include <cmath>

namespace tessary::QuestionThreshold {

double value(double sensitivity)
{
    const double s = std::isnan(sensitivity) ? 0.5 : std::clamp(sensitivity, 0.0, 1.0);
    return 0.8 - 0.6 * s;
}

} // namespace tessary::QuestionThreshold
