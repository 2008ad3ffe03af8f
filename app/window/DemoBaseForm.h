#pragma once

#include <QFrame>
#include <QUrl>
#include <QWidget>

#include "app/window/LogoImage.h"

namespace qn {

// Base window of the sample applications: the logo band at the top (a click on it opens the
// maker's support page) and the main panel below, where a descendant puts its controls.
// Window thread only.
class TqnDemoBaseForm : public QWidget {
public:
    explicit TqnDemoBaseForm(QWidget* AParent = nullptr);

    // The maker's support page.
    virtual QString GetSupportUrl() const;

    // Client size the controls of pnlMain were placed for; the logo band comes on top of it.
    static constexpr int kLogoHeight = 78;

protected:
    void imLogoLeftClick();
    // Hands the address to the desktop's URL handler (the default browser).
    virtual void OpenUrl(const QUrl& AUrl);
    // Sizes the window for a main panel of AWidth x AHeight and centres it on the screen.
    void PlaceOnScreen(int AWidth, int AMainHeight);

    QFrame* pnlLogo;
    TqnLogoImage* imLogoLeft;
    TqnLogoImage* imLogoMiggle;
    TqnLogoImage* imLogoRight;
    QFrame* pnlMain;
};

}  // namespace qn
