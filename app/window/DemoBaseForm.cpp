/*
 * Builds a window of two stacked frames: a band of three pictures with a fixed height, and a panel
 * that takes the rest. A click on any picture runs imLogoLeftClick, which passes the result of
 * GetSupportUrl to OpenUrl; both are virtual, so a descendant can change the address or the way it
 * is opened. A descendant fills pnlMain and then calls PlaceOnScreen with the size its controls
 * need.
 */
#include "app/window/DemoBaseForm.h"

#include <QDesktopServices>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QScreen>
#include <QVBoxLayout>

#include "app/window/LogoPictures.h"

namespace qn {

TqnDemoBaseForm::TqnDemoBaseForm(QWidget* AParent) : QWidget(AParent) {
    setObjectName("qnDemoBaseForm");
    setWindowTitle("qnDemoBaseForm");
    QFont font("Tahoma");
    font.setPixelSize(11);
    setFont(font);
    QPalette colours = palette();
    colours.setColor(QPalette::Window, colours.color(QPalette::Button));
    setPalette(colours);
    setAutoFillBackground(true);

    pnlLogo = new QFrame(this);
    pnlLogo->setObjectName("pnlLogo");
    pnlLogo->setFrameShape(QFrame::NoFrame);
    pnlLogo->setFixedHeight(kLogoHeight);
    imLogoLeft = new TqnLogoImage(pnlLogo);
    imLogoLeft->setObjectName("imLogoLeft");
    imLogoLeft->setFixedWidth(406);
    imLogoLeft->setPixmap(LogoLeftPicture());
    imLogoMiggle = new TqnLogoImage(pnlLogo);
    imLogoMiggle->setObjectName("imLogoMiggle");
    // The strip is stretched to its label, and the Ignored policy keeps the picture's own size out
    // of the layout. It gets the width the outer pictures leave: 623 - 406 - 209 = 8 pixels in a
    // window 623 wide.
    imLogoMiggle->setScaledContents(true);
    imLogoMiggle->setMinimumWidth(0);
    imLogoMiggle->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    imLogoMiggle->setPixmap(LogoMiddlePicture());
    imLogoRight = new TqnLogoImage(pnlLogo);
    imLogoRight->setObjectName("imLogoRight");
    imLogoRight->setFixedWidth(209);
    imLogoRight->setPixmap(LogoRightPicture());
    for (TqnLogoImage* image : {imLogoLeft, imLogoMiggle, imLogoRight}) image->OnClick = [this] { imLogoLeftClick(); };
    auto* band = new QHBoxLayout(pnlLogo);
    band->setContentsMargins(0, 0, 0, 0);
    band->setSpacing(0);
    band->addWidget(imLogoLeft);
    band->addWidget(imLogoMiggle, 1);
    band->addWidget(imLogoRight);

    pnlMain = new QFrame(this);
    pnlMain->setObjectName("pnlMain");
    pnlMain->setFrameShape(QFrame::NoFrame);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(pnlLogo);
    column->addWidget(pnlMain, 1);
}

QString TqnDemoBaseForm::GetSupportUrl() const { return "https://quarnworks.example/support"; }

void TqnDemoBaseForm::imLogoLeftClick() { OpenUrl(QUrl(GetSupportUrl())); }

void TqnDemoBaseForm::OpenUrl(const QUrl& AUrl) { QDesktopServices::openUrl(AUrl); }

void TqnDemoBaseForm::PlaceOnScreen(int AWidth, int AMainHeight) {
    // A panel height of 438 gives a window height of 78 + 438 = 516. Without a primary screen the
    // window is sized but not moved.
    resize(AWidth, kLogoHeight + AMainHeight);
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame(QPoint(0, 0), size());
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }
}

}  // namespace qn
