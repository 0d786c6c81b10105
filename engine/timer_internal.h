#pragma once

namespace zarns {
// Test seam: the next VTimer constructor calibrates again.
void ResetTimerCalibrationForTest();
}  // namespace zarns
