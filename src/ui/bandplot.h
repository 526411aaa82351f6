// The analyzer's band as the window shows it: the averaged power in dBFS
// against frequency, labelled in MHz around the centre frequency in force,
// with a waterfall of the recent spectra below when there is room. Drawn
// with QPainter; takes a transform from the monitor on its own timer, and
// only while it can be seen.

#ifndef BANDPLOT_H
#define BANDPLOT_H

#include "waterfallimage.h"

#include <QImage>
#include <QRect>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <vector>

class SignalMonitor;

class BandPlot : public QWidget {
    Q_OBJECT

public:
    static constexpr int RefreshesPerSecond = 10;
    // The power shown from the top of the plot to its bottom.
    static constexpr float TopDbfs = 0.0f;
    static constexpr float BottomDbfs = -120.0f;

    explicit BandPlot(SignalMonitor *source, QWidget *parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    // A frequency label: "100.05" for 100050000 Hz at a step of 50 kHz,
    // with as many decimals as the step needs.
    static QString megahertzText(double hertz, double stepHertz);
    // A step of 1, 2 or 5 times a power of ten, at least minimumStep.
    static double niceStep(double minimumStep);

    // Takes a new transform from the monitor if it has samples for one.
    void refresh();

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    struct Areas {
        QRect spectrum;
        QRect waterfall;
    };
    Areas computeAreas() const;
    // Places the areas and sizes their images for the widget's size and font.
    void layOut();
    void computeColumns();
    void addWaterfallRow();
    // The row of a power in an area of this height, 0 at the top.
    static int rowForDb(float db, int height);
    bool backgroundIsCurrent() const;
    void drawBackground();
    void drawGrid(QPainter &painter, const QRect &area);
    void drawTrace();

    SignalMonitor *monitor;
    QTimer timer;
    Areas areas;
    // The latest averaged spectrum and what it was taken at.
    std::vector<float> binPower;
    bool hasData = false;
    quint32 shownCenter = 0;
    int shownRate = 0;
    // The strongest bin of each pixel column, so narrow carriers stay, and
    // the row the trace passes in that column.
    std::vector<float> columnDb;
    std::vector<int> columnRow;
    WaterfallImage waterfall;
    // The frame, grid and labels, drawn again only when they change.
    QImage background;
    bool backgroundStale = true;
    quint32 backgroundCenter = 0;
    int backgroundRate = 0;
    bool backgroundHasData = false;
    // The spectrum area as shown: its background with the trace on top,
    // drawn again only after a new transform.
    QImage traceImage;
    bool traceStale = true;
};

#endif // BANDPLOT_H
