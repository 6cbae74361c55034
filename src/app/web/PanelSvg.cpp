// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
#include "PanelSvg.h"

#include "app/ControlSession.h"
#include "app/FormLayout.h"

#include "link/KeyCodeTable.h"
#include "panel/Display.h"
#include "widgets/TEdit.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace keypad {
namespace {

QByteArray num(int v) { return QByteArray::number(v); }

QByteArray color(const QColor &c) { return c.name().toLatin1(); }

QByteArray escaped(const QString &text) { return text.toHtmlEscaped().toUtf8(); }

QByteArray rect(int x, int y, int w, int h, const QByteArray &fill, const QByteArray &extra = {})
{
    return "<rect x=\"" + num(x) + "\" y=\"" + num(y) + "\" width=\"" + num(w) + "\" height=\"" + num(h) + "\" fill=\""
           + fill + "\"" + extra + "/>\n";
}

// The field's two rings, as the window paints them.
QByteArray fieldFrame(const QRect &r)
{
    const int x = r.x(), y = r.y(), w = r.width(), h = r.height();
    return rect(x, y, w - 1, 1, "#9f9f9f") + rect(x, y, 1, h - 1, "#9f9f9f") + rect(x, y + h - 1, w, 1, "#ffffff")
           + rect(x + w - 1, y, 1, h, "#ffffff") + rect(x + 1, y + 1, w - 3, 1, "#767676")
           + rect(x + 1, y + 1, 1, h - 3, "#767676") + rect(x + 1, y + h - 2, w - 2, 1, "#cacaca")
           + rect(x + w - 2, y + 1, 1, h - 2, "#cacaca");
}

// A lamp: filled, white on the top row and left column, gray on the right
// column and bottom row below them.
QByteArray lamp(const QRect &r, const QColor &fill)
{
    const int x = r.x(), y = r.y(), w = r.width(), h = r.height();
    return rect(x, y, w, h, color(fill)) + rect(x, y, w, 1, "#ffffff") + rect(x, y, 1, h, "#ffffff")
           + rect(x + w - 1, y + 1, 1, h - 1, "#808080") + rect(x + 1, y + h - 1, w - 1, 1, "#808080");
}

QJsonArray rectJson(const QRect &r) { return {r.x(), r.y(), r.width(), r.height()}; }

} // namespace

QByteArray panelSvg(const FormLayout &layout, const QJsonObject &state)
{
    const int width = layout.windowSize.width(), height = layout.windowSize.height();
    QByteArray svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + num(width) + "\" height=\"" + num(height)
                     + "\" viewBox=\"0 0 " + num(width) + ' ' + num(height) + "\" shape-rendering=\"crispEdges\">\n";
    svg += rect(0, 0, width, height, "#efefef");

    const QRect &d = layout.display;
    svg += rect(d.x(), d.y(), d.width(), d.height(), color(layout.displayColor));
    svg += fieldFrame(d);
    // One cell per character, as the fixed-pitch field shows them.
    const QString text = state.value("display").toString();
    const int inner = TEdit::kBorder + 2;
    const double cell = double(d.width() - 2 * inner - 1) / Display::kCells;
    QByteArray xs;
    for (qsizetype i = 0; i < text.size(); ++i)
        xs += QByteArray::number(d.x() + inner + cell * double(i), 'f', 2) + ' ';
    svg += "<text x=\"" + xs.trimmed() + "\" y=\"" + num(d.y() + d.height() / 2) + "\" dominant-baseline=\"central\""
           " font-family=\"DejaVu Sans Mono, monospace\" font-size=\"" + num(layout.displayFontPixels - 3)
           + "\" fill=\"#000000\" xml:space=\"preserve\">" + escaped(text) + "</text>\n";

    const QJsonObject lamps = state.value("lamps").toObject();
    for (const LampLook &look : layout.lamps) {
        const bool lit = lamps.value(QLatin1StringView(lampName(look.lamp))).toObject().value("lit").toBool();
        svg += lamp(look.rect, lit ? look.litColor : look.notLitColor);
    }

    for (int i = 0; i < int(KeyCodeTable.size()); ++i) {
        const QRect k = layout.keyRect(i);
        svg += "<rect x=\"" + num(k.x()) + ".5\" y=\"" + num(k.y()) + ".5\" width=\"" + num(k.width() - 1)
               + "\" height=\"" + num(k.height() - 1) + "\" rx=\"2\" fill=\"#f6f6f6\" stroke=\"#ababab\"/>\n";
        svg += "<text x=\"" + num(k.x() + k.width() / 2) + "\" y=\"" + num(k.y() + k.height() / 2)
               + "\" text-anchor=\"middle\" dominant-baseline=\"central\" font-family=\"sans-serif\" font-size=\""
               + num(layout.fontPixels + 1) + "\" fill=\"#000000\">" + escaped(QString(keyCaption(std::size_t(i))))
               + "</text>\n";
    }

    if (const QJsonValue box = state.value("error_box"); box.isString()) {
        // Where the window would show its box: over the panel, with its OK.
        svg += rect(4, 60, width - 8, 120, "#ffffff", " stroke=\"#808080\"");
        svg += "<foreignObject x=\"10\" y=\"66\" width=\"" + num(width - 20)
               + "\" height=\"80\"><div xmlns=\"http://www.w3.org/1999/xhtml\" style=\"font: 11px sans-serif\">"
               + escaped(box.toString()) + "</div></foreignObject>\n";
        svg += rect(width / 2 - 20, 150, 40, 22, "#f6f6f6", " stroke=\"#ababab\"");
        svg += "<text x=\"" + num(width / 2) + "\" y=\"161\" text-anchor=\"middle\" dominant-baseline=\"central\" "
               "font-family=\"sans-serif\" font-size=\"12\">OK</text>\n";
    }
    svg += "</svg>\n";
    return svg;
}

QByteArray layoutJson(const FormLayout &layout)
{
    QJsonArray keys;
    for (int i = 0; i < int(KeyCodeTable.size()); ++i)
        keys.append(QJsonObject{{"name", QStringLiteral("Button%1").arg(i + 1)},
                                {"caption", QString(keyCaption(std::size_t(i)))},
                                {"rect", rectJson(layout.keyRect(i))}});
    QJsonArray lamps;
    for (const LampLook &look : layout.lamps)
        lamps.append(QJsonObject{{"name", QLatin1StringView(look.objectName)},
                                 {"lamp", QLatin1StringView(lampName(look.lamp))},
                                 {"rect", rectJson(look.rect)},
                                 {"lit", QString::fromLatin1(color(look.litColor))},
                                 {"unlit", QString::fromLatin1(color(look.notLitColor))}});
    const QJsonObject table{
        {"size", QJsonArray{layout.windowSize.width(), layout.windowSize.height()}},
        {"font_px", layout.fontPixels},
        {"display", QJsonObject{{"rect", rectJson(layout.display)},
                                {"color", QString::fromLatin1(color(layout.displayColor))},
                                {"font_px", layout.displayFontPixels},
                                {"border", TEdit::kBorder},
                                {"cells", Display::kCells}}},
        {"keys", keys},
        {"lamps", lamps},
    };
    return QJsonDocument(table).toJson(QJsonDocument::Compact);
}

} // namespace keypad
