#include "timeline/TimelineScene.h"

#include <QFontMetricsF>
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

namespace {

constexpr double kRow = 20;       // one nesting level of a track
constexpr double kTrackGap = 6;   // between tracks
constexpr double kMinBreak = 64;  // the width of a cut-out stretch
constexpr double kMargin = 12;
constexpr double kTickSpacing = 90;  // at least, between time labels
constexpr std::size_t kMaxBreaks = 8;
constexpr std::size_t kMaxFlows = 600;  // beyond, only the held ones
constexpr double kCountRow = 44;        // a row of counts
constexpr double kMinStepUs = 1e-3;     // between ticks: a nanosecond

QColor Hex(const char* Text) { return QColor(QString::fromLatin1(Text)); }

// There is no default case here or in LegendText, so a compiler that warns about unhandled
// enumerators points at both when a kind is added.
QColor ColourOf(TSliceKind Kind) {
  switch (Kind) {
    case TSliceKind::Pass:
      return Hex("#4c72b0");
    case TSliceKind::Request:
      return Hex("#55a868");
    case TSliceKind::WaitFor:
      return Hex("#dd8452");
    case TSliceKind::WaitSlice:
      return Hex("#f5c89f");
    case TSliceKind::NeverEnds:
      return Hex("#d62728");
    case TSliceKind::Sleep:
      return Hex("#64b5cd");
    case TSliceKind::Execute:
      return Hex("#d9d9d9");
    case TSliceKind::Synchronize:
      return Hex("#9fb4d9");
    case TSliceKind::HeldNeeded:
      return Hex("#8e24aa");
    case TSliceKind::HeldOther:
      return Hex("#d7a8e0");
    case TSliceKind::Gate:
      return Hex("#e6c229");
  }
  return Qt::gray;
}

const char* LegendText(TSliceKind Kind) {
  switch (Kind) {
    case TSliceKind::Pass:
      return "pass (takes the whole queue as its batch)";
    case TSliceKind::Request:
      return "request running on the main thread";
    case TSliceKind::WaitFor:
      return "WaitFor on the main thread";
    case TSliceKind::WaitSlice:
      return "one wait slice (up to 1000 ms)";
    case TSliceKind::NeverEnds:
      return "WaitFor that can never end";
    case TSliceKind::Sleep:
      return "Sleep";
    case TSliceKind::Execute:
      return "worker's Execute";
    case TSliceKind::Synchronize:
      return "worker blocked in Synchronize";
    case TSliceKind::HeldNeeded:
      return "held request the stuck WaitFor needs";
    case TSliceKind::HeldOther:
      return "other held request";
    case TSliceKind::Gate:
      return "worker waiting at the gate";
  }
  return "";
}

// The kinds whose fill is too dark for black text; keep it in step with ColourOf.
bool WhiteText(TSliceKind Kind) {
  return Kind == TSliceKind::Pass || Kind == TSliceKind::NeverEnds ||
         Kind == TSliceKind::HeldNeeded;
}

// The kinds that get hatching and a heavier outline, in the tracks and in the legend alike.
bool Marked(TSliceKind Kind) {
  return Kind == TSliceKind::NeverEnds || Kind == TSliceKind::HeldNeeded;
}

QString Count(std::size_t N, const char* One, const char* Many) {
  return QString::number(N) + QLatin1Char(' ') + QString::fromLatin1(N == 1 ? One : Many);
}

QString Ms(double Us) {
  const double M = Us / 1000.0;
  if (M >= 1000) return QString::number(M / 1000.0, 'f', M >= 10000 ? 1 : 2) + " s";
  if (M >= 100) return QString::number(M, 'f', 0) + " ms";
  if (M >= 1) return QString::number(M, 'f', 1) + " ms";
  return QString::number(M, 'f', 2) + " ms";
}

// Trace time to x, with long empty stretches cut out to a fixed width.
class TAxis {
 public:
  // Gaps up to Cut share one scale; each longer gap gets the fixed width Break. Example: times 0,
  // 100, 200 and 50200 with Width 1000. The median gap is 100, so Cut is 4000 and only the gap of
  // 50000 is cut. Break is 120, and the other 880 pixels cover the kept 200 us at 4.4 pixels each.
  // The points land at Left plus 0, 440, 880 and 1000.
  TAxis(std::vector<double> Times, const TTimelineSpan& Span, double Left, double Width) {
    Times.push_back(Span.From);
    Times.push_back(Span.To);
    std::sort(Times.begin(), Times.end());
    // Equal times would give gaps of zero, which would pull the median down and get more stretches
    // cut.
    Times.erase(std::unique(Times.begin(), Times.end()), Times.end());
    std::vector<double> Gaps;
    for (std::size_t I = 1; I < Times.size(); ++I) Gaps.push_back(Times[I] - Times[I - 1]);
    std::vector<double> Sorted = Gaps;
    std::sort(Sorted.begin(), Sorted.end());
    const double Median = Sorted.empty() ? 1.0 : Sorted[Sorted.size() / 2];
    // A stretch is cut when it is long against the activity around it; only the longest few.
    double Cut = std::max(2000.0, 40 * Median);
    // With many gaps the threshold rises to the eighth longest. The test below is strict, so only
    // gaps longer than that one are cut.
    if (Sorted.size() > kMaxBreaks) Cut = std::max(Cut, Sorted[Sorted.size() - kMaxBreaks]);
    double Kept = 0;
    std::size_t Breaks = 0;
    for (double G : Gaps) G > Cut ? (void)++Breaks : (void)(Kept += G);
    // Keeps the division for Scale defined when every gap was cut or there is none.
    if (Kept <= 0) Kept = 1;
    // A few breaks are wide, to leave room for what happens between them (a frozen main
    // thread's last moments sit between its long waits); many are narrow.
    const double Break = Breaks == 0 ? 0
                                     : std::clamp(0.4 * Width / static_cast<double>(Breaks),
                                                  kMinBreak, 0.12 * Width);
    const double Linear = std::max(100.0, Width - static_cast<double>(Breaks) * Break);
    const double Scale = Linear / Kept;
    double X = Left;
    FPoints.push_back({Times.front(), X});
    for (std::size_t I = 1; I < Times.size(); ++I) {
      const double G = Gaps[I - 1];
      if (G > Cut) {
        FBreaks.push_back({X, X + Break, G, Times[I - 1]});
        X += Break;
      } else {
        X += G * Scale;
      }
      FPoints.push_back({Times[I], X});
    }
  }

  // Times outside the axis stick to its ends. Inside, x is interpolated between the two
  // neighbouring points, across a cut stretch too, so a slice that spans one is drawn through it.
  // In the constructor's example, time 50 maps to Left + 220 and 25200, halfway through the cut,
  // to Left + 940.
  double X(double T) const {
    if (T <= FPoints.front().first) return FPoints.front().second;
    if (T >= FPoints.back().first) return FPoints.back().second;
    // Finds the first point later than T. The two tests above make sure that it exists and has a
    // point before it.
    auto It = std::upper_bound(FPoints.begin(), FPoints.end(), T,
                               [](double V, const auto& P) { return V < P.first; });
    const auto& [T1, X1] = *It;
    const auto& [T0, X0] = *(It - 1);
    return T1 > T0 ? X0 + (X1 - X0) * (T - T0) / (T1 - T0) : X0;
  }

  // X0 and X1 are the edges in the picture; At is the trace time where the stretch starts and
  // Length its duration in microseconds.
  struct TBreak {
    double X0, X1, Length, At;
  };
  const std::vector<TBreak>& Breaks() const { return FBreaks; }
  double Right() const { return FPoints.back().second; }
  double From() const { return FPoints.front().first; }
  double To() const { return FPoints.back().first; }

 private:
  std::vector<std::pair<double, double>> FPoints;  // (time, x), both rising
  std::vector<TBreak> FBreaks;
};

// The least of 1, 2 and 5 times a power of ten that is at least Raw (and at least kMinStepUs).
double NiceStep(double Raw) {
  if (!(Raw > kMinStepUs)) return kMinStepUs;
  if (!std::isfinite(Raw)) return Raw;
  const double Power = std::pow(10.0, std::floor(std::log10(Raw)));
  for (double M : {1.0, 2.0, 5.0})
    if (Power * M >= Raw) return Power * M;
  return Power * 10;
}

// The step between ticks over [From, To] for about Wanted of them: never finer than the doubles
// are there, so that each tick is a time of its own and its label, to the step's decimals, one
// of its own too (sixteen times the spacing keeps rounding to the step's decimals exact).
double TickStep(double From, double To, int Wanted) {
  const double Largest = std::max(std::fabs(From), std::fabs(To));
  const double Spacing = std::nextafter(Largest, HUGE_VAL) - Largest;
  return NiceStep(std::max((To - From) / Wanted, 16 * Spacing));
}

// The next finer of the steps NiceStep gives: 5 after 10, 2 after 5, 1 after 2 (of a power of
// ten).
double FinerNiceStep(double Step) {
  const double Power = std::pow(10.0, std::floor(std::log10(Step) + 1e-9));
  const double Times = Step / Power;
  return Times > 3 ? 2 * Power : Times > 1.5 ? Power : Power / 2;
}

// The step for the ticks of one stretch of the axis: about Wanted of them, and finer until at
// least Least ticks fall inside the stretch (a stretch between two cut-out stretches can be
// shorter than one step of its own size, and a step that suits the length can still hold only
// one tick where the stretch lies); never finer than TickStep allows there.
double StepWithin(double From, double To, int Wanted, int Least) {
  double Step = TickStep(From, To, Wanted);
  const double Finest = TickStep(From, To, std::numeric_limits<int>::max());
  auto Inside = [&](double S) { return std::floor(To / S) - std::ceil(From / S) + 1; };
  for (int I = 0; I < 64 && Inside(Step) < Least; ++I) {
    const double Finer = FinerNiceStep(Step);
    if (Finer < Finest) break;
    Step = Finer;
  }
  return Step;
}

// A tick's label: in seconds when its stretch reaches 1 s, in milliseconds below, with as many
// decimals as the step between ticks needs (not the value: ticks 5 ms apart at 3 s read
// "3.005 s", "3.010 s"), so neighbouring ticks never read alike.
QString TickLabel(double Us, double StepUs, bool Seconds) {
  const double Unit = Seconds ? 1e6 : 1e3;
  const int Decimals =
      std::clamp(static_cast<int>(std::ceil(-std::log10(StepUs / Unit) - 1e-9)), 0, 9);
  return QString::number(Us / Unit, 'f', Decimals) +
         (Seconds ? QStringLiteral(" s") : QStringLiteral(" ms"));
}

class TLayout {
 public:
  TLayout(const TTimeline& Timeline, const TTimelineSpan& Stretch, int Width,
          const QString& Heading)
      : T(Timeline), Span(Stretch), W(std::max(600, Width)), Title(Heading) {
    S.Font = QFont(QStringLiteral("DejaVu Sans"));
    // Set in pixels, the unit of the scene, so that measured text widths can be used directly as
    // positions. The metrics are made last, when both fonts are complete.
    S.Font.setPixelSize(12);
    Bold = S.Font;
    Bold.setBold(true);
    Fm.emplace(S.Font);
    FmBold.emplace(Bold);
  }

  TTimelineScene Build() {
    // The order matters: LabelColumn needs the chosen workers, the axis needs the label column,
    // and Flows needs the tops that Tracks records in TrackY.
    PickTracks();
    double Y = kMargin;
    Y = Header(Y);
    const double Left = kMargin + LabelColumn() + 8;
    Axis.emplace(Times(), Span, Left, W - Left - kMargin);
    const double ClickRow = Y;
    Y += kRow + 4;
    TracksTop = Y;
    Y = Tracks(Y, Left);
    const double TracksBottom = Y;
    Flows();
    Clicks(ClickRow);
    Frozen(ClickRow, TracksBottom);
    // Scale puts the shading of the cut-out stretches at the front of the box list, so it lies
    // beneath the slices although it is laid out after them.
    Y = Scale(TracksBottom + 4);
    Y = Legend(Y + 8);
    // The height is known only now, below the legend, and both the dropping of labels and the
    // background depend on it.
    S.Size = QSize(W, static_cast<int>(std::ceil(Y + kMargin)));
    DropLabelsOutside();
    // The background first: everything else is drawn over it.
    S.Boxes.insert(S.Boxes.begin(), {QRectF(0, 0, W, S.Size.height()), Qt::white, Qt::transparent});
    return std::move(S);
  }

 private:
  // Touching counts: a slice that ends exactly where the span starts is still in.
  bool InSpan(double From, double To) const { return To >= Span.From && From <= Span.To; }

  // A label is drawn whole or not at all: one whose place reaches past the picture's edge (a
  // slice at the very end of a span, cut there) would be cut by it.
  void DropLabelsOutside() {
    const QRectF Picture(0, 0, S.Size.width(), S.Size.height());
    std::erase_if(S.Texts, [&](const TSceneText& X) { return !Picture.contains(X.Rect); });
  }

  void PickTracks() {
    std::vector<bool> Seen(T.Tracks.size(), false);
    for (const TTimelineSlice& Sl : T.Slices)
      if (InSpan(Sl.Start, Sl.End)) Seen[Sl.Track] = true;
    for (std::size_t I = 0; I < T.Tracks.size(); ++I) {
      // A worker with nothing in the span gets no track. The main track stays even when it is
      // empty, since the arrows lead to it.
      if (!Seen[I] && !(T.MainTrack && *T.MainTrack == I)) continue;
      if (T.Tracks[I].Main)
        Main = I;
      else
        Workers.push_back(I);
    }
    Counted = Workers.size() > kMaxWorkerTracks;
  }

  std::vector<double> Times() const {
    std::vector<double> Out;
    auto Add = [&](double V) {
      // Times outside the span are left out; TAxis adds the two ends itself, so a slice that
      // covers the whole span needs no point here.
      if (V >= Span.From && V <= Span.To) Out.push_back(V);
    };
    for (const TTimelineSlice& Sl : T.Slices) {
      Add(Sl.Start);
      Add(Sl.End);
    }
    for (double C : T.Clicks) Add(C);
    if (T.FrozenAt) Add(*T.FrozenAt);
    return Out;
  }

  double LabelColumn() {
    double Widest = FmBold->horizontalAdvance(QStringLiteral("main"));
    for (std::size_t I : Workers) Widest = std::max(Widest, Fm->horizontalAdvance(TrackLabel(I)));
    if (Counted)
      Widest = std::max(Widest, Fm->horizontalAdvance(QStringLiteral("Synchronize: 9999 threads")));
    // Longer names are elided when they are drawn, so one long name cannot eat up the axis.
    return std::min(Widest, 260.0);
  }

  // Rows a track needs for its slices in the span.
  int DepthInSpan(std::size_t Track) const {
    // At least one row, so that an empty main track still has a place for its label.
    int Depth = 1;
    for (const TTimelineSlice& Sl : T.Slices)
      if (Sl.Track == Track && InSpan(Sl.Start, Sl.End)) Depth = std::max(Depth, Sl.Depth + 1);
    return Depth;
  }

  QString TrackLabel(std::size_t I) const { return QString::fromStdString(T.Tracks[I].Name); }

  void Text(const QRectF& R, const QString& Text, QColor Colour, bool IsBold = false,
            bool Centred = true) {
    S.Texts.push_back({R, Text, Colour, IsBold, Centred});
  }

  // A line of text in Rect, elided at the right when it is longer.
  void Line(const QRectF& R, const QString& Label, QColor Colour, bool IsBold = false,
            bool Centred = false) {
    const QFontMetricsF& M = IsBold ? *FmBold : *Fm;
    Text(R, M.elidedText(Label, Qt::ElideRight, R.width()), Colour, IsBold, Centred);
  }

  // A label inside Rect if it fits whole, or elided with most of it kept.
  void LabelIn(const QRectF& Rect, const QString& Label, QColor Colour) {
    if (Label.isEmpty() || Rect.width() < 24) return;
    const QRectF Inner = Rect.adjusted(3, 0, -3, 0);
    const double Full = Fm->horizontalAdvance(Label);
    if (Full <= Inner.width()) {
      Text(Inner, Label, Colour);
      return;
    }
    const QString Short = Fm->elidedText(Label, Qt::ElideRight, Inner.width());
    // The eight characters include the ellipsis.
    if (Short.size() >= 8) Text(Inner, Short, Colour);
  }

  double Header(double Y) {
    Line(QRectF(kMargin, Y, W - 2 * kMargin, 18), Title, Qt::black, true);
    Y += 20;
    std::size_t Passes = 0, Requests = 0;
    for (const TTimelineSlice& Sl : T.Slices) {
      // Passes and requests count only on the main track. Without one, Main is empty and compares
      // unequal to every track, so both counts stay 0.
      if (!InSpan(Sl.Start, Sl.End) || Main != Sl.Track) continue;
      Passes += Sl.Kind == TSliceKind::Pass;
      Requests += Sl.Kind == TSliceKind::Request;
    }
    QString Summary =
        QStringLiteral("%1 to %2 of a trace of %3: %4, %5 run, %6")
            .arg(Ms(Span.From), Ms(Span.To), Ms(T.End))
            .arg(Count(Passes, "pass", "passes"), Count(Requests, "request", "requests"),
                 Count(Workers.size(), "worker thread", "worker threads"));
    if (Counted) Summary += QStringLiteral(" (too many to draw one by one: drawn as counts)");
    this->Line(QRectF(kMargin, Y, W - 2 * kMargin, 16), Summary, Hex("#444444"));
    return Y + 22;
  }

  void SliceBox(const TTimelineSlice& Sl, double Top) {
    const double X0 = Axis->X(std::max(Sl.Start, Span.From));
    const double X1 = Axis->X(std::min(Sl.End, Span.To));
    // At least one pixel wide, so a very short slice does not vanish. At depth 2 under a top of
    // 100 the box goes from 142 to 158, which leaves 4 pixels between rows.
    const QRectF R(X0, Top + Sl.Depth * kRow + 2, std::max(1.0, X1 - X0), kRow - 4);
    const bool Outlined = Marked(Sl.Kind) || Sl.Kind == TSliceKind::Request;
    S.Boxes.push_back({R, ColourOf(Sl.Kind), Outlined ? Hex("#333333") : QColor(Qt::transparent),
                       Marked(Sl.Kind)});
    // The width the batch cells took at the start of the pass; the label begins after it. If a
    // held batch runs past its pass, the rest is negative and LabelIn draws nothing.
    double Skip = 0;
    if (Sl.Kind == TSliceKind::Pass && Sl.Batch.size() >= 2) Skip = Batch(Sl, R);
    if (Sl.Kind == TSliceKind::Execute || Sl.Kind == TSliceKind::Synchronize) return;
    LabelIn(R.adjusted(Skip, 0, 0, 0), QString::fromStdString(Sl.Name),
            WhiteText(Sl.Kind) ? QColor(Qt::white) : QColor(Qt::black));
  }

  // The pass's batch as a row of numbered cells from its start; the width they took, or 0 when
  // the pass is too narrow to hold them.
  double Batch(const TTimelineSlice& Pass, const QRectF& R) {
    // The last entry's position sets the width of all the cells.
    QString Widest = QString::number(Pass.Batch.back().Position);
    const double Cell = std::max(18.0, Fm->horizontalAdvance(Widest) + 6);
    // Five entries in cells of 18 need 94 pixels. A narrower pass gets no cells, unless one of its
    // entries is held.
    const double Need = Cell * static_cast<double>(Pass.Batch.size()) + 4;
    const bool Frozen = std::any_of(Pass.Batch.begin(), Pass.Batch.end(),
                                    [](const TBatchEntry& E) { return E.Held; });
    if (Need > R.width() && !Frozen) return 0;
    std::map<long, TSliceKind> Held;  // position -> which held colour
    long Running = -1;
    // A batch entry has no link to its slice, so the two are matched by pass number and position.
    for (const TTimelineSlice& Sl : T.Slices) {
      if (Sl.Pass != Pass.Pass) continue;
      if (Sl.Kind == TSliceKind::HeldNeeded || Sl.Kind == TSliceKind::HeldOther)
        Held[Sl.Position] = Sl.Kind;
      if (Sl.Kind == TSliceKind::Request && Sl.Unfinished) Running = Sl.Position;
    }
    double X = R.left() + 3;
    // A held batch is drawn even past its pass's end, but never past the picture's edge.
    const double Limit = Frozen ? W - kMargin : R.right();
    for (const TBatchEntry& E : Pass.Batch) {
      if (X + Cell - 2 > Limit) break;
      TSliceKind Kind = TSliceKind::Request;
      // A held entry with no slice of its own is coloured as an other held request.
      if (E.Held) Kind = Held.count(E.Position) ? Held[E.Position] : TSliceKind::HeldOther;
      const QRectF C(X, R.top() + 1, Cell - 2, R.height() - 2);
      // The request still unfinished in this pass gets a black outline, which shows where the
      // batch stopped.
      const bool IsRunning = E.Position == Running;
      S.Boxes.push_back({C, ColourOf(Kind), IsRunning ? QColor(Qt::black) : QColor(Qt::white)});
      Text(C, QString::number(E.Position), Qt::white, true);
      X += Cell;
    }
    return Need;
  }

  double Tracks(double Y, double Left) {
    const double LabelX = kMargin, LabelW = Left - 8 - kMargin;
    std::vector<std::size_t> Drawn;
    if (Main) Drawn.push_back(*Main);
    // In counted mode the workers get no entry in TrackY. That alone keeps their slices and arrows
    // out of the picture further on.
    if (!Counted)
      for (std::size_t I : Workers) Drawn.push_back(I);
    for (std::size_t I : Drawn) {
      TrackY[I] = Y;
      const double H = DepthInSpan(I) * kRow;
      if (I != Drawn.front())
        S.Lines.push_back({QPointF(kMargin, Y - kTrackGap / 2),
                           QPointF(W - kMargin, Y - kTrackGap / 2), Hex("#eeeeee"), 1});
      // Elided in the middle, so both ends of a long name stay readable.
      const QString Name = Fm->elidedText(TrackLabel(I), Qt::ElideMiddle, LabelW);
      Text(QRectF(LabelX, Y, LabelW, kRow), Name, Qt::black, T.Tracks[I].Main, false);
      Y += H + kTrackGap;
    }
    for (const TTimelineSlice& Sl : T.Slices) {
      auto It = TrackY.find(Sl.Track);
      if (It != TrackY.end() && InSpan(Sl.Start, Sl.End)) SliceBox(Sl, It->second);
    }
    if (Counted) Y = Counts(Y, LabelX, LabelW);
    return Y;
  }

  // Workers as counts: per kind, how many are in such a slice in each column of pixels.
  double Counts(double Y, double LabelX, double LabelW) {
    const double Left = Axis->X(Span.From), Right = Axis->Right();
    // About three pixels a column and at least one column; ColW then spreads them over the exact
    // width, so 1000 pixels give 333 columns of slightly more than 3.
    const int Columns = std::max(1, static_cast<int>((Right - Left) / 3));
    const double ColW = (Right - Left) / Columns;
    for (TSliceKind Kind : {TSliceKind::Execute, TSliceKind::Synchronize, TSliceKind::Gate,
                            TSliceKind::HeldNeeded, TSliceKind::HeldOther}) {
      // One entry more than there are columns: a slice that reaches the right edge takes its 1
      // away there, where the sum no longer looks.
      std::vector<long> Diff(static_cast<std::size_t>(Columns) + 1, 0);
      std::size_t Threads = 0;
      std::vector<bool> Seen(T.Tracks.size(), false);
      for (const TTimelineSlice& Sl : T.Slices) {
        if (Sl.Kind != Kind || Sl.Track == Main || !InSpan(Sl.Start, Sl.End)) continue;
        if (!Seen[Sl.Track]) {
          Seen[Sl.Track] = true;
          ++Threads;
        }
        const auto C0 = static_cast<long>((Axis->X(std::max(Sl.Start, Span.From)) - Left) / ColW);
        const auto C1 = static_cast<long>((Axis->X(std::min(Sl.End, Span.To)) - Left) / ColW);
        Diff[static_cast<std::size_t>(std::clamp(C0, 0L, Columns - 1L))] += 1;
        Diff[static_cast<std::size_t>(std::clamp(C1 + 1, 0L, static_cast<long>(Columns)))] -= 1;
      }
      // A kind that no worker has in the span takes no room.
      if (Threads == 0) continue;
      std::vector<long> Count(static_cast<std::size_t>(Columns));
      long Run = 0, Peak = 0;
      std::size_t PeakAt = 0;
      for (std::size_t C = 0; C < Count.size(); ++C) {
        Count[C] = Run += Diff[C];
        if (Run > Peak) Peak = Run, PeakAt = C;
      }
      const QString Label = QStringLiteral("%1: %2 threads")
                                .arg(Kind == TSliceKind::Execute       ? "Execute"
                                     : Kind == TSliceKind::Synchronize ? "Synchronize"
                                     : Kind == TSliceKind::Gate        ? "at the gate"
                                                                       : "held")
                                .arg(Threads);
      Text(QRectF(LabelX, Y + kCountRow - kRow, LabelW, kRow),
           Fm->elidedText(Label, Qt::ElideRight, LabelW), Qt::black, false, false);
      const double Base = Y + kCountRow;
      for (std::size_t C = 0; C < Count.size(); ++C) {
        if (Count[C] <= 0) continue;
        // Bars are scaled to this row's own peak, so heights cannot be compared between rows. The
        // highest is 28 pixels, and with a peak of 40 a count of 10 is 7 high. The 16 left over
        // hold the peak's text. Peak is at least 1 here, since each counted slice covers a column.
        const double H =
            (kCountRow - 16) * static_cast<double>(Count[C]) / static_cast<double>(Peak);
        S.Boxes.push_back({QRectF(Left + static_cast<double>(C) * ColW, Base - H, ColW, H),
                           ColourOf(Kind), Qt::transparent});
      }
      const double PeakX = Left + static_cast<double>(PeakAt) * ColW;
      const QString PeakText = QStringLiteral("%1 at once").arg(Peak);
      const double TW = Fm->horizontalAdvance(PeakText) + 4;
      // Centred over the peak, but pushed inwards so that it stays within the axis.
      Text(QRectF(std::clamp(PeakX - TW / 2, Left, Right - TW), Y, TW, 14), PeakText,
           Hex("#333333"));
      Y += kCountRow + kTrackGap;
    }
    return Y;
  }

  // Only for tracks that are drawn: at() throws for a track without an entry in TrackY.
  double RowMid(std::size_t Track, int Depth) const {
    return TrackY.at(Track) + Depth * kRow + kRow / 2;
  }

  void Flows() {
    if (!Main || !TrackY.count(*Main)) return;
    std::size_t Shown = 0;
    for (const TTimelineFlow& F : T.Flows) {
      // Workers shown as counts have no entry in TrackY, so their arrows drop out here.
      if (!TrackY.count(F.FromTrack) || F.ToTrack != *Main) continue;
      if (F.From < Span.From || F.To > Span.To) continue;
      // Held flows short-circuit the test, so they neither use up the limit nor are stopped by it.
      if (!F.Held && ++Shown > kMaxFlows) continue;
      // A held arrow ends at the lower edge of the main track's first row, the others in the
      // middle of the second. With the track's top at 100 that is 118 and 130.
      const double Bottom = TrackY.at(*Main) + (F.Held ? kRow - 2 : 1.5 * kRow);
      S.Lines.push_back({QPointF(Axis->X(F.From), RowMid(F.FromTrack, 1)),
                         QPointF(Axis->X(F.To), Bottom),
                         F.Held ? ColourOf(TSliceKind::HeldNeeded) : QColor(119, 119, 119, 110),
                         F.Held ? 1.5 : 0.8, F.Held, true});
    }
  }

  void Clicks(double Row) {
    double FreeFrom = -1e9;
    std::vector<QRectF> Taken;
    // The FROZEN label is placed first, left of its line, so that click labels give way to it.
    if (T.FrozenAt && *T.FrozenAt >= Span.From && *T.FrozenAt <= Span.To) {
      const double X = Axis->X(*T.FrozenAt);
      const double TW = FmBold->horizontalAdvance(QStringLiteral("FROZEN")) + 4;
      const QRectF R(X - TW, Row, TW, kRow);
      Text(R, QStringLiteral("FROZEN"), ColourOf(TSliceKind::NeverEnds), true);
      Taken.push_back(R);
    }
    for (std::size_t I = 0; I < T.Clicks.size(); ++I) {
      const double C = T.Clicks[I];
      if (C < Span.From || C > Span.To) continue;
      const double X = Axis->X(C);
      // The line is drawn for each click in the span; only the label may be left out below, when
      // it comes too close to the one before, passes the right edge or meets the FROZEN label.
      S.Lines.push_back({QPointF(X, Row + kRow - 6), QPointF(X, TracksTop), Hex("#888888"), 1});
      const long Number = I < T.ClickNumbers.size() ? T.ClickNumbers[I] : 0;
      const QString Label =
          Number > 0 ? QStringLiteral("click %1").arg(Number) : QStringLiteral("click");
      const double TW = Fm->horizontalAdvance(Label) + 4;
      const QRectF R(X - TW / 2, Row, TW, kRow - 6);
      if (R.left() < FreeFrom || R.right() > W) continue;
      if (std::any_of(Taken.begin(), Taken.end(), [&](const QRectF& O) { return O.intersects(R); }))
        continue;
      Text(R, Label, Hex("#555555"));
      FreeFrom = R.right() + 6;
    }
  }

  void Frozen(double Row, double Bottom) {
    if (!T.FrozenAt || *T.FrozenAt < Span.From || *T.FrozenAt > Span.To) return;
    const double X = Axis->X(*T.FrozenAt);
    S.Lines.push_back(
        {QPointF(X, Row + 2), QPointF(X, Bottom), ColourOf(TSliceKind::NeverEnds), 2});
  }

  // The time scale: ticks in each stretch between the cut-out ones, and the cut-out lengths.
  double Scale(double Y) {
    const double Left = Axis->X(Span.From), Right = Axis->Right();
    S.Lines.push_back({QPointF(Left, Y), QPointF(Right, Y), Hex("#555555"), 1});
    double Top = TracksTop;
    for (const auto& B : Axis->Breaks()) {
      S.Boxes.insert(S.Boxes.begin(),
                     {QRectF(B.X0, Top, B.X1 - B.X0, Y - Top), Hex("#f4f4f4"), Qt::transparent});
      // Its edges under the slices, which go on across it.
      for (double X : {B.X0, B.X1})
        S.Boxes.insert(S.Boxes.begin() + 1,
                       {QRectF(X, Top, 1, Y - Top), Hex("#bbbbbb"), Qt::transparent});
      LabelIn(QRectF(B.X0, Y + 18, B.X1 - B.X0, 16), QStringLiteral("≈ ") + Ms(B.Length),
              Hex("#555555"));
    }
    // Stretches between breaks, in time.
    std::vector<std::pair<double, double>> Segments;
    double Start = Axis->From();
    for (const auto& B : Axis->Breaks()) {
      Segments.push_back({Start, B.At});
      Start = B.At + B.Length;
    }
    Segments.push_back({Start, Axis->To()});
    double LastRight = -1e9;
    for (const auto& [A, B] : Segments) {
      // A stretch of no time (a cut at the very start or end of the span, or two cuts back to
      // back) has nothing to label, and a tick there would take the place of the next ones.
      const double Pixels = Axis->X(B) - Axis->X(A);
      if (!(B > A) || Pixels < 1) continue;
      const int Wanted = std::max(1, static_cast<int>(Pixels / kTickSpacing));
      // Two ticks where two labels have room, so that the scale reads on its own; one at least.
      const double Step = StepWithin(A, B, Wanted, Pixels >= kTickSpacing ? 2 : 1);
      // Ticks counted, never stepped to the end: far from zero, Tick + Step can be Tick again.
      const double First = std::ceil(A / Step), Last = std::floor(B / Step);
      const double Ticks = First <= Last ? std::min(Last - First + 1, Wanted + 2.0) : 0;
      for (long I = 0; I < static_cast<long>(Ticks); ++I) {
        const double Tick = (First + static_cast<double>(I)) * Step;
        const double X = Axis->X(Tick);
        const QString Label = TickLabel(Tick, Step, B >= 1e6);
        const double TW = Fm->horizontalAdvance(Label) + 4;
        const QRectF R(X - TW / 2, Y + 3, TW, 14);
        if (R.left() < LastRight + 8 || R.right() > W) continue;
        S.Lines.push_back({QPointF(X, Y), QPointF(X, Y + 3), Hex("#555555"), 1});
        Text(R, Label, Hex("#333333"));
        LastRight = R.right();
      }
    }
    Y += 36;
    Line(QRectF(Left, Y, Right - Left, 16),
         QStringLiteral("time since the trace's first record (long empty stretches cut out, "
                        "marked ≈ with their length)"),
         Hex("#555555"), false, true);
    return Y + 18;
  }

  double Legend(double Y) {
    std::vector<TSliceKind> Kinds;
    for (const TTimelineSlice& Sl : T.Slices)
      if (InSpan(Sl.Start, Sl.End) && std::find(Kinds.begin(), Kinds.end(), Sl.Kind) == Kinds.end())
        Kinds.push_back(Sl.Kind);
    // Sorted in the order of the enum, so the legend does not depend on which kind came first in
    // the trace.
    std::sort(Kinds.begin(), Kinds.end());
    double X = kMargin;
    // Places one entry and moves on, starting a new row when the entry would pass the right
    // margin. Swatch draws the sample into the rectangle it is given.
    auto Item = [&](const QString& Label, auto Swatch) {
      const double TW = Fm->horizontalAdvance(Label) + 4;
      if (X + 22 + TW > W - kMargin) {
        X = kMargin;
        Y += 18;
      }
      Swatch(QRectF(X, Y + 3, 16, 10));
      Text(QRectF(X + 20, Y, TW, 16), Label, Qt::black, false, false);
      X += 20 + TW + 16;
    };
    for (TSliceKind K : Kinds)
      Item(QString::fromLatin1(LegendText(K)), [&](const QRectF& R) {
        S.Boxes.push_back({R, ColourOf(K), Hex("#333333"), Marked(K)});
      });
    // Left out in counted mode, where no worker has a track for an arrow to start from.
    if (!T.Flows.empty() && !Counted)
      Item(QStringLiteral("queued → run on the main thread"), [&](const QRectF& R) {
        S.Lines.push_back({QPointF(R.left(), R.center().y()), QPointF(R.right(), R.center().y()),
                           Hex("#777777"), 1, false, true});
      });
    if (std::any_of(T.Flows.begin(), T.Flows.end(), [](const TTimelineFlow& F) { return F.Held; }))
      Item(QStringLiteral("queued → taken into the batch, never run"), [&](const QRectF& R) {
        S.Lines.push_back({QPointF(R.left(), R.center().y()), QPointF(R.right(), R.center().y()),
                           ColourOf(TSliceKind::HeldNeeded), 1.5, true, true});
      });
    return Y + 18;
  }

  // A reference: the timeline must outlive the layout.
  const TTimeline& T;
  TTimelineSpan Span;
  int W;
  QString Title;
  TTimelineScene S;
  QFont Bold;
  // Optional because QFontMetricsF has no default constructor and needs the finished fonts; Axis
  // waits in the same way for the label column's width.
  std::optional<QFontMetricsF> Fm, FmBold;
  std::optional<TAxis> Axis;
  // Empty when the trace names no main track. Arrows are then left out, and the header counts no
  // passes or requests.
  std::optional<std::size_t> Main;
  std::vector<std::size_t> Workers;
  bool Counted = false;
  double TracksTop = 0;
  std::map<std::size_t, double> TrackY;  // drawn tracks' tops
};

}  // namespace

// Makes a new TLayout for each call, so nothing carries over from one layout to the next, and the
// timeline is only read while the call lasts.
TTimelineScene LayOutTimeline(const TTimeline& Timeline, const TTimelineSpan& Span, int Width,
                              const QString& Title) {
  return TLayout(Timeline, Span, Width, Title).Build();
}
