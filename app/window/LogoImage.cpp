/*
 * Turns a left press and a left release inside the label into one OnClick call.
 */
#include "app/window/LogoImage.h"

#include <QMouseEvent>

namespace qn {

TqnLogoImage::TqnLogoImage(QWidget* AParent) : QLabel(AParent) { setCursor(Qt::PointingHandCursor); }

void TqnLogoImage::mousePressEvent(QMouseEvent* AEvent) {
    FPressed = AEvent->button() == Qt::LeftButton;
    QLabel::mousePressEvent(AEvent);
}

void TqnLogoImage::mouseReleaseEvent(QMouseEvent* AEvent) {
    const bool click = FPressed && AEvent->button() == Qt::LeftButton && rect().contains(AEvent->position().toPoint());
    // Cleared before OnClick runs, so a handler with its own event loop starts with no press
    // pending.
    FPressed = false;
    QLabel::mouseReleaseEvent(AEvent);
    if (click && OnClick) OnClick();
}

}  // namespace qn
