#pragma once

#include <QPixmap>

namespace qn {

// The three pictures of the logo panel, drawn here rather than shipped: the left one carries
// the name, the middle one is a strip that stretches with the window, the right one closes
// the band. All are 78 pixels high.
QPixmap LogoLeftPicture();    // 406 wide
QPixmap LogoMiddlePicture();  // 8 wide, stretched
QPixmap LogoRightPicture();   // 209 wide

}  // namespace qn
