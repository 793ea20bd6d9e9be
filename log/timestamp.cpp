// Timestamps for the statistics labels and the log records.

#include "log/timestamp.h"

#include <vector>

namespace quillan {

namespace {

TStampStyle CurrentStyle = TStampStyle::Long;

// One piece of a locale's date or time format: a run of one pattern letter
// (a field such as "dd" or "H") or the literal text between two fields.
struct TFormatPiece {
  bool Field = false;
  QChar Letter;
  QString Text;
};

std::vector<TFormatPiece> SplitFormat(const QString& Format) {
  std::vector<TFormatPiece> Pieces;
  auto Literal = [&Pieces](QChar C) {
    if (Pieces.empty() || Pieces.back().Field) Pieces.push_back({false, QChar(), QString()});
    Pieces.back().Text += C;
  };
  for (qsizetype I = 0; I < Format.size(); ++I) {
    const QChar C = Format[I];
    if (C == u'\'') {
      // Quoted text is a literal; '' stands for one quote.
      qsizetype J = I + 1;
      for (; J < Format.size() && Format[J] != u'\''; ++J) Literal(Format[J]);
      if (J == I + 1 && J < Format.size()) Literal(u'\'');
      I = J;
    } else if (C.isLetter()) {
      if (Pieces.empty() || !Pieces.back().Field || Pieces.back().Letter != C)
        Pieces.push_back({true, C, QString()});
      Pieces.back().Text += C;
    } else {
      Literal(C);
    }
  }
  return Pieces;
}

// The literal between a field whose letter is in First and the next field,
// when that next field's letter is in Second. Directional marks are dropped and
// surrounding blanks trimmed (a separator of blanks alone stays one blank).
// Empty when there is none or it is not plain printable ASCII.
std::string SeparatorBetween(const QString& Format, const QString& First, const QString& Second) {
  const std::vector<TFormatPiece> Pieces = SplitFormat(Format);
  for (size_t I = 0; I + 2 < Pieces.size(); ++I) {
    if (!Pieces[I].Field || !First.contains(Pieces[I].Letter)) continue;
    if (Pieces[I + 1].Field || !Pieces[I + 2].Field || !Second.contains(Pieces[I + 2].Letter)) continue;
    QString Text;
    for (QChar C : Pieces[I + 1].Text)
      if (C.category() != QChar::Other_Format) Text += C;
    const QString Trimmed = Text.trimmed();
    if (!Text.isEmpty() && Trimmed.isEmpty()) Text = QStringLiteral(" ");
    else Text = Trimmed;
    if (Text.isEmpty()) return {};
    for (QChar C : Text)
      if (C.unicode() < 0x20 || C.unicode() > 0x7e) return {};
    return Text.toStdString();
  }
  return {};
}

void AppendTwoDigits(std::string& Out, int Value) {
  Out += static_cast<char>('0' + Value / 10 % 10);
  Out += static_cast<char>('0' + Value % 10);
}

}  // namespace

void SetStampStyle(TStampStyle Style) { CurrentStyle = Style; }

TStampStyle StampStyle() { return CurrentStyle; }

TStampSeparators LocaleSeparators(const QLocale& Locale) {
  TStampSeparators Result;
  if (Locale.language() == QLocale::C) return Result;
  const std::string Date = SeparatorBetween(Locale.dateFormat(QLocale::ShortFormat), "dMy", "dMy");
  const std::string Time = SeparatorBetween(Locale.timeFormat(QLocale::ShortFormat), "hH", "m");
  if (!Date.empty()) Result.Date = Date;
  if (!Time.empty()) Result.Time = Time;
  return Result;
}

std::string FormatStamp(const QDateTime& Moment, TStampStyle Style, const std::string& DateSep,
                        const std::string& TimeSep) {
  const QDate Day = Moment.date();
  const QTime Time = Moment.time();
  std::string Out;
  AppendTwoDigits(Out, Day.month());
  Out += DateSep;
  AppendTwoDigits(Out, Day.day());
  if (Style == TStampStyle::Long) {
    Out += DateSep;
    AppendTwoDigits(Out, ((Day.year() % 100) + 100) % 100);
  }
  if (Time.hour() == 0 && Time.minute() == 0 && Time.second() == 0) return Out;
  Out += ' ';
  Out += std::to_string(Time.hour());
  Out += TimeSep;
  AppendTwoDigits(Out, Time.minute());
  if (Style == TStampStyle::Long) {
    Out += TimeSep;
    AppendTwoDigits(Out, Time.second());
  }
  return Out;
}

QLocale TimeLocale(const QByteArray& LcAll, const QByteArray& LcTime, const QByteArray& Lang) {
  for (const QByteArray* Name : {&LcAll, &LcTime, &Lang}) {
    if (Name->isEmpty()) continue;
    const QString Locale = QString::fromLatin1(*Name).section(u'.', 0, 0).section(u'@', 0, 0);
    if (Locale == QLatin1String("C") || Locale == QLatin1String("POSIX")) return QLocale::c();
    return QLocale(Locale);
  }
  return QLocale::c();
}

std::string NowStamp() {
  // The regional settings are read once, as the process starts using them.
  // LC_TIME is read here rather than through Qt's system locale, which takes
  // its language from LANG even where LC_TIME names another.
  static const TStampSeparators Separators =
      LocaleSeparators(TimeLocale(qgetenv("LC_ALL"), qgetenv("LC_TIME"), qgetenv("LANG")));
  return FormatStamp(QDateTime::currentDateTime(), CurrentStyle, Separators.Date, Separators.Time);
}

}  // namespace quillan
