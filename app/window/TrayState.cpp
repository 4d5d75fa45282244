/*
 * Builds the tooltip text and the marked picture from the counts and failures passed in, keeping
 * nothing between calls. Decorate paints up to two marks over a scaled copy, both sized from its
 * height. They sit at the top and bottom of the right side, so both can show at once.
 */
#include "app/window/TrayState.h"

#include <QFont>
#include <QPainter>

namespace tray {

std::string Hint(std::int64_t total, std::int64_t unacknowledged, const std::vector<Failing>& failing)
{
    std::string text;
    if (total == 0)
        text = "No mail";
    else
        text = std::to_string(total) + (total == 1 ? " letter" : " letters");
    if (unacknowledged > 0)
        text += ", " + std::to_string(unacknowledged) + " new";
    for (const auto& f : failing)
        text += "\n" + f.account + ": " + f.reason;
    return text;
}

QPixmap Decorate(const QPixmap& picture, std::int64_t unacknowledged, bool failing)
{
    // A null picture has no size to scale or paint on, so it goes back as it came.
    if ((unacknowledged <= 0 && !failing) || picture.isNull())
        return picture;
    // Drawn on a larger copy, so the figures stay readable when the panel
    // scales the picture down.
    QPixmap out = picture.scaled(64, 64, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    QPainter painter(&out);
    painter.setRenderHint(QPainter::Antialiasing);
    // Keeping the aspect ratio can leave one side under 64, so the real size is read: 32 by 16
    // becomes 64 by 32.
    const int w = out.width(), h = out.height();
    if (unacknowledged > 0) {
        const QString figure = unacknowledged > 99 ? QStringLiteral("99+") : QString::number(unacknowledged);
        QFont font = painter.font();
        font.setBold(true);
        font.setPixelSize(h * 2 / 5);
        painter.setFont(font);
        const QRect box(w / 3, 0, w - w / 3, h * 9 / 20);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(0x1f, 0x5f, 0xbf));
        painter.drawRoundedRect(box, h / 8, h / 8);
        painter.setPen(Qt::white);
        painter.drawText(box, Qt::AlignCenter, figure);
    }
    if (failing) {
        // On a 64 by 64 copy d is 28: the mark covers rows 36 to 63, while the count's box ends at
        // row 27.
        const int d = h * 9 / 20;
        const QRect mark(w - d, h - d, d, d);
        painter.setPen(QPen(Qt::white, h / 32.0));
        painter.setBrush(QColor(0xd0, 0x10, 0x10));
        painter.drawEllipse(mark);
        QFont font = painter.font();
        font.setBold(true);
        font.setPixelSize(d * 4 / 5);
        painter.setFont(font);
        painter.drawText(mark, Qt::AlignCenter, QStringLiteral("!"));
    }
    return out;
}

} // namespace tray
