/*
 * Measures colour contrast by relative luminance and makes a palette's disabled text colours
 * readable. Each text role's disabled colour is checked against every face it may be drawn on. If
 * the weakest contrast falls below MinDisabledContrast, the active text colour is blended towards
 * the first face in steps. The first mix reaching the threshold is kept, or else the mix with the
 * best contrast.
 */
#include "app/palette.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>

namespace quillan {

namespace {

double Linear(double Channel) {
  // Turns a gamma-encoded channel in 0..1 into linear light; values at or below 0.03928 use the
  // straight division.
  return Channel <= 0.03928 ? Channel / 12.92 : std::pow((Channel + 0.055) / 1.055, 2.4);
}

double Luminance(const QColor& Colour) {
  return 0.2126 * Linear(Colour.redF()) + 0.7152 * Linear(Colour.greenF()) + 0.0722 * Linear(Colour.blueF());
}

// Share parts of Face, the rest of Text.
QColor Mix(const QColor& Text, const QColor& Face, double Share) {
  return QColor::fromRgbF(float(Text.redF() * (1 - Share) + Face.redF() * Share),
                          float(Text.greenF() * (1 - Share) + Face.greenF() * Share),
                          float(Text.blueF() * (1 - Share) + Face.blueF() * Share));
}

struct TTextOnFaces {
  QPalette::ColorRole Text;
  std::initializer_list<QPalette::ColorRole> Faces;
};

}  // namespace

// The result runs from 1 for equal luminances to 21 for black against white, whichever order A and
// B come in.
double ContrastRatio(const QColor& A, const QColor& B) {
  const double Light = std::max(Luminance(A), Luminance(B));
  const double Dark = std::min(Luminance(A), Luminance(B));
  return (Light + 0.05) / (Dark + 0.05);
}

QPalette ReadableDisabledTexts(QPalette Palette) {
  static const TTextOnFaces Pairs[] = {
      {QPalette::WindowText, {QPalette::Window, QPalette::Midlight, QPalette::Button}},
      // A button's face is drawn from Button up towards Light.
      {QPalette::ButtonText, {QPalette::Button, QPalette::Light}},
      {QPalette::Text, {QPalette::Base, QPalette::Window}},
  };
  for (const TTextOnFaces& Pair : Pairs) {
    const auto Weakest = [&](const QColor& Text) {
      // 21 is the highest ratio possible, so any face brings Least down to its real value.
      double Least = 21;
      for (QPalette::ColorRole Face : Pair.Faces)
        Least = std::min(Least, ContrastRatio(Text, Palette.color(QPalette::Disabled, Face)));
      return Least;
    };
    if (Weakest(Palette.color(QPalette::Disabled, Pair.Text)) >= MinDisabledContrast) continue;
    const QColor Active = Palette.color(QPalette::Active, Pair.Text);
    // Blending goes towards the first listed face only, while Weakest still checks all of them.
    const QColor Face = Palette.color(QPalette::Disabled, *Pair.Faces.begin());
    // As much of the face as the contrast allows; where no mix reaches it,
    // the one that comes closest.
    QColor Readable = Active;
    double Best = 0;
    // Tries 60%, 55%, down to 0% of the face, stopping at the first that is readable, which is the
    // most faded one; 0% is the active colour itself.
    for (int Percent = 60; Percent >= 0; Percent -= 5) {
      const QColor Candidate = Mix(Active, Face, Percent / 100.0);
      const double Contrast = Weakest(Candidate);
      // On equal contrast the earlier, more faded candidate is kept.
      if (Contrast > Best) {
        Best = Contrast;
        Readable = Candidate;
      }
      if (Contrast >= MinDisabledContrast) break;
    }
    Palette.setColor(QPalette::Disabled, Pair.Text, Readable);
  }
  return Palette;
}

}  // namespace quillan
