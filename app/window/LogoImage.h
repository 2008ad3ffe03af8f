#pragma once

#include <QLabel>
#include <functional>

namespace qn {

// A picture of the logo panel: shows a hand cursor and reports a click (press and release on it).
// Window thread only.
class TqnLogoImage : public QLabel {
public:
    explicit TqnLogoImage(QWidget* AParent);

    std::function<void()> OnClick;

protected:
    void mousePressEvent(QMouseEvent* AEvent) override;
    void mouseReleaseEvent(QMouseEvent* AEvent) override;

private:
    bool FPressed = false;
};

}  // namespace qn
