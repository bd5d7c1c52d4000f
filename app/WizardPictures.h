// The wizard's pictures, drawn at start-up: the login page's header picture and the five result
// pictures indexed by the service result code.
#pragma once

#include <QPixmap>

namespace selvaro {

inline constexpr int kResultPicturePending = 0;  // document with circular arrows
inline constexpr int kResultPictureCount = 5;    // 1 success, 2 refused, 3 local failure, 4 information

// 128 by 37 pixels.
QPixmap WizardHeaderPicture();
// 16 by 16 pixels; Index in [0, kResultPictureCount).
QPixmap WizardResultPicture(int index);

}  // namespace selvaro
