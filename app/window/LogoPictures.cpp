/*
 * Paints the pictures of the logo band. Each starts as a transparent pixmap of the common height,
 * gets the same background from PaintBand and then its own drawing on top, so neighbours join
 * without a seam. The middle picture is background only, which is why it can be stretched sideways
 * without looking distorted.
 */
#include "app/window/LogoPictures.h"

#include <QFont>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

namespace qn {

namespace {

// Must equal TqnDemoBaseForm::kLogoHeight, which is defined separately; otherwise the pictures
// would not fit the band.
constexpr int kHeight = 78;

// The band behind every picture: deep blue at the top fading to a lighter blue.
void PaintBand(QPainter& APainter, int AWidth) {
    QLinearGradient gradient(0, 0, 0, kHeight);
    gradient.setColorAt(0.0, QColor(12, 40, 92));
    gradient.setColorAt(1.0, QColor(34, 92, 160));
    APainter.fillRect(0, 0, AWidth, kHeight, gradient);
    // Drawn after the gradient, over its bottom rows 75 to 77.
    APainter.fillRect(0, kHeight - 3, AWidth, 3, QColor(240, 168, 32));
}

QPixmap NewPicture(int AWidth) {
    QPixmap picture(AWidth, kHeight);
    // A new QPixmap has undefined contents, so it is filled before anything is painted.
    picture.fill(Qt::transparent);
    return picture;
}

}  // namespace

QPixmap LogoLeftPicture() {
    QPixmap picture = NewPicture(406);
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing);
    PaintBand(painter, picture.width());

    // An envelope with a padlock: mail that travels secured.
    const QRectF envelope(18, 17, 58, 40);
    painter.setPen(QPen(QColor(255, 255, 255), 2.5));
    painter.setBrush(QColor(255, 255, 255, 40));
    painter.drawRoundedRect(envelope, 4, 4);
    QPainterPath flap;
    flap.moveTo(envelope.topLeft());
    flap.lineTo(envelope.center().x(), envelope.top() + 22);
    flap.lineTo(envelope.topRight());
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(flap);
    painter.setPen(QPen(QColor(240, 168, 32), 3));
    // Angles are in sixteenths of a degree, so this is the upper half of a circle. Its ends lie at
    // y = 38 + 8 = 46, where the body drawn next, from y = 45, covers them.
    painter.drawArc(QRectF(62, 38, 16, 16), 0, 180 * 16);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(240, 168, 32));
    painter.drawRoundedRect(QRectF(59, 45, 22, 16), 3, 3);

    QFont title("DejaVu Sans");
    title.setPixelSize(26);
    title.setBold(true);
    painter.setFont(title);
    painter.setPen(Qt::white);
    painter.drawText(QRectF(96, 10, 300, 34), Qt::AlignLeft | Qt::AlignVCenter, "Quarnworks");
    QFont subtitle("DejaVu Sans");
    subtitle.setPixelSize(13);
    painter.setFont(subtitle);
    painter.setPen(QColor(200, 220, 245));
    painter.drawText(QRectF(98, 44, 300, 22), Qt::AlignLeft | Qt::AlignVCenter, "SMTP server with SSL / TLS");
    return picture;
}

QPixmap LogoMiddlePicture() {
    QPixmap picture = NewPicture(8);
    QPainter painter(&picture);
    PaintBand(painter, picture.width());
    return picture;
}

QPixmap LogoRightPicture() {
    QPixmap picture = NewPicture(209);
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing);
    PaintBand(painter, picture.width());
    // Rings that widen to the right, like a signal going out.
    for (int i = 0; i < 4; ++i) {
        // Opacity falls as the rings grow: 150, 120, 90, 60 for radii 14, 27, 40, 53. The widest
        // reaches x = 150 + 53 = 203, still inside the 209 pixels.
        painter.setPen(QPen(QColor(255, 255, 255, 150 - 30 * i), 2));
        const double radius = 14.0 + 13.0 * i;
        painter.drawArc(QRectF(150 - radius, 38 - radius, 2 * radius, 2 * radius), -50 * 16, 100 * 16);
    }
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(240, 168, 32));
    painter.drawEllipse(QPointF(150, 38), 5, 5);
    return picture;
}

}  // namespace qn
