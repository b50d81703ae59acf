// Draws the launcher's picture NRV_logo.png (640 x 480) with its four hot
// areas: administration version, local version, exit, user guide. Run it
// again after changing the drawing:
//   QT_QPA_PLATFORM=offscreen build/bin/launcher_draw_logo launcher/art/NRV_logo.png
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <cstdio>

namespace {

// Centres the text in a 20-pixel strip just below r. The strip sticks out 30 pixels on each side,
// so a label wider than its spot still fits: for admin it starts at x 10 and is 173 wide. The
// painter keeps this font and pen afterwards, so later text must set its own.
void caption(QPainter& p, const QRect& r, const QString& text) {
    QFont f("DejaVu Sans");
    f.setPixelSize(14);
    f.setBold(true);
    p.setFont(f);
    p.setPen(QColor(20, 40, 90));
    p.drawText(QRect(r.x() - 30, r.bottom() + 4, r.width() + 60, 20), Qt::AlignHCenter, text);
}

// A disc with a soft edge: the hot spot's button.
void disc(QPainter& p, const QRect& r, QColor c) {
    QRadialGradient g(r.center(), r.width() / 2.0);
    g.setColorAt(0, c.lighter(150));
    g.setColorAt(1, c);
    p.setPen(QPen(c.darker(150), 3));
    p.setBrush(g);
    // The 3-pixel inset keeps the outline inside r.
    p.drawEllipse(r.adjusted(3, 3, -3, -3));
}

void monitor(QPainter& p, const QRect& r, bool tower) {
    // Sizes scale with the spot: a 113-pixel square gives a screen 56 wide and 37 high.
    QRect screen(r.center().x() - r.width() / 4, r.center().y() - r.height() / 5, r.width() / 2, r.height() / 3);
    p.setPen(QPen(Qt::white, 3));
    p.setBrush(QColor(30, 60, 120));
    p.drawRoundedRect(screen, 4, 4);
    p.drawLine(screen.center().x(), screen.bottom(), screen.center().x(), screen.bottom() + 10);
    p.drawLine(screen.center().x() - 14, screen.bottom() + 10, screen.center().x() + 14, screen.bottom() + 10);
    if (tower) {   // a second screen behind: the console of many machines
        p.drawRoundedRect(screen.translated(-12, -10).adjusted(0, 0, -20, -14), 3, 3);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Built before the argument check because Qt takes its own options out of argc and argv, and
    // because drawing text needs the application object.
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUT.png\n", argv[0]);
        return 2;
    }
    QImage img(640, 480, QImage::Format_RGB32);
    // A new QImage holds undefined pixels, so it has to be filled before anything is drawn.
    img.fill(Qt::white);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);

    // Sky band with the title.
    QLinearGradient sky(0, 0, 0, 130);
    sky.setColorAt(0, QColor(16, 52, 120));
    sky.setColorAt(1, QColor(70, 130, 200));
    p.fillRect(0, 0, 640, 120, sky);
    QPainterPath wave;
    wave.moveTo(0, 120);
    wave.cubicTo(200, 150, 420, 90, 640, 125);
    wave.lineTo(640, 0);
    wave.lineTo(0, 0);
    // The gradient is fixed to image coordinates, not to the shape, so the wave matches the
    // rectangle without a seam. The wave adds colour only where its curve dips below y 120.
    p.fillPath(wave, sky);
    QFont title("DejaVu Serif");
    title.setPixelSize(44);
    title.setBold(true);
    p.setFont(title);
    p.setPen(Qt::white);
    p.drawText(QRect(24, 14, 600, 56), Qt::AlignLeft | Qt::AlignVCenter, "NRV v2.0");
    QFont sub("DejaVu Sans");
    sub.setPixelSize(18);
    p.setFont(sub);
    p.drawText(QRect(28, 70, 600, 28), Qt::AlignLeft | Qt::AlignVCenter, "Installation");

    // A faint network in the middle: machines joined by lines.
    p.setPen(QPen(QColor(200, 215, 235), 2));
    // The first three points lie within a pixel of the centres of admin, local and exit below.
    // Move them along with those rectangles, or the lines miss their spots.
    const QPoint nodes[] = {{96, 264}, {329, 337}, {543, 289}, {320, 190}, {200, 420}, {460, 420}};
    for (const auto& a : nodes)
        for (const auto& b : nodes)
            if (&a < &b && (a - b).manhattanLength() < 330) p.drawLine(a, b);

    // The lines are already painted, so the discs and the door cover their ends.
    const QRect admin(40, 208, 113, 113), local(264, 272, 130, 130), exit(488, 224, 110, 130), help(552, 136, 57, 49);
    disc(p, admin, QColor(40, 110, 190));
    monitor(p, admin, true);
    caption(p, admin, "Administration");
    disc(p, local, QColor(40, 150, 90));
    monitor(p, local, false);
    caption(p, local, "Local");

    // The exit: a door, ajar.
    QRect door = exit.adjusted(22, 10, -22, -10);
    p.setPen(QPen(QColor(110, 60, 20), 3));
    p.setBrush(QColor(230, 220, 200));
    p.drawRect(door);
    QPolygon leaf;
    // The leaf hangs on the door's left edge. Its free edge stops 12 pixels short of the right
    // side, which leaves the pale opening visible.
    leaf << door.topLeft() << QPoint(door.right() - 12, door.top() + 12) << QPoint(door.right() - 12, door.bottom() - 6)
         << door.bottomLeft();
    p.setBrush(QColor(180, 100, 40));
    p.drawPolygon(leaf);
    p.setBrush(Qt::yellow);
    p.drawEllipse(QPoint(door.right() - 22, door.center().y()), 4, 4);
    caption(p, exit, "Exit");

    // The user guide: a book with a question mark.
    p.setPen(QPen(QColor(120, 20, 20), 2));
    p.setBrush(QColor(200, 40, 40));
    p.drawRoundedRect(help.adjusted(6, 2, -6, -2), 4, 4);
    QFont q("DejaVu Sans");
    q.setPixelSize(30);
    q.setBold(true);
    p.setFont(q);
    p.setPen(Qt::white);
    p.drawText(help, Qt::AlignCenter, "?");
    QFont hf("DejaVu Sans");
    hf.setPixelSize(12);
    p.setFont(hf);
    p.setPen(QColor(20, 40, 90));
    p.drawText(QRect(help.x() - 20, help.bottom() + 2, help.width() + 40, 16), Qt::AlignHCenter, "Guide");

    p.setPen(QColor(130, 140, 160));
    QFont foot("DejaVu Sans");
    foot.setPixelSize(11);
    p.setFont(foot);
    p.drawText(QRect(0, 458, 632, 18), Qt::AlignRight | Qt::AlignVCenter, "ZEL DMI agent package");
    // The painter must finish before the image is saved.
    p.end();
    return img.save(argv[1], "PNG") ? 0 : 1;
}
