/*
 * Checks kktErrorText. Register codes are looked up by their low byte alone. Gateway codes at
 * 0x100xx and 0x200xx have texts of their own. Any other code gets kNoText followed by the code in
 * decimal; as the cases show, that text has a blank before the number for codes below 0x10000 and
 * none above. The last test walks all 256 low bytes against kNoRow to fix which of them have a row
 * of their own.
 */
#include "driver/kkt_errors.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace qarn {
namespace {

// The fallback prefix: 0x1B yields it followed by " 27", and 0xFFFF yields it followed by "
// 65535".
const std::string kNoText = "Нет описания для данного кода ошибки";

TEST(KktErrorText, LooksUpRegisterAndGatewayCodes) {
    const std::pair<uint32_t, std::string> cases[] = {
        {0x00, "Нет ошибок."},
        {0x6E, "Криптографический модуль занят модулем ПИоТ"},
        {0x0105, "Неверный пароль передачи данных"},
        {0x07, "Необходима команда \"Начало сеанса\""},
        {0x88, "Некорректный реквизит, переданный ККТ в ФН'"},
        {0xAE, "В реквизите 2007 содержится КМ, который ранее не проверялся в ФН"},
        {0xA3, "Неверная последовательность команд группы Bxh"},
        {0x100A3, "ККМ не подключена"},
        {0x200A3, "ККМ не подключена"},
        {0x21, "Таймаут приема"},
        {0x100A1, "Таймаут приема"},
        {0x100A0, "Таймаут передачи"},
        {0x100A2, "Неверная структура ответа от ККМ"},
        {0x200A4, "ККМ не сконфигурирована"},
        {0x1B, kNoText + " 27"},
        {0x0133, kNoText + " 307"},
        {0xFFFF, kNoText + " 65535"},
        {0x10000, kNoText + "65536"},
        {0x100A5, kNoText + "65701"},
        {0xFFFFFFFF, kNoText + "4294967295"},
    };
    // std::hex makes a failing row print its code in hexadecimal.
    for (const auto& [code, text] : cases) EXPECT_EQ(kktErrorText(code), text) << std::hex << code;
    EXPECT_EQ(kktErrorText(GatewayError::NotConfigured), "ККМ не сконфигурирована");
    EXPECT_EQ(static_cast<uint32_t>(GatewayError::TransmitTimeout), 0x100A0u);
    EXPECT_EQ(static_cast<uint32_t>(GatewayError::BadReply), 0x100A2u);
}

// Texts that end in a blank come back with the blank, neither trimmed nor completed with a field
// number.
TEST(KktErrorText, TextsWithTrailingBlankAreReturnedAsTheyStand) {
    const std::pair<uint32_t, std::string> cases[] = {
        {0x02, "Неверный формат поля номер "},
        {0x09, "Превышена максимальная длина строкового поля номер "},
        {0x0C, "Значение поля вне диапазона "},
        {0x0E, "Нулевая длина обязательного строкового поля номер "},
        {0x65, "Ошибка формата тега в поле номер "},
    };
    for (const auto& [code, text] : cases) EXPECT_EQ(kktErrorText(code), text);
}

// Low bytes of the register table without a row of their own, as inclusive ranges.
constexpr std::pair<int, int> kNoRow[] = {
    {0x1B, 0x1B}, {0x30, 0x31}, {0x33, 0x4F}, {0x53, 0x5F}, {0x7A, 0x7F}, {0x83, 0x83}, {0x8A, 0x8F},
    {0x92, 0x92}, {0x95, 0x9F}, {0xA1, 0xA1}, {0xA6, 0xAB}, {0xAD, 0xAD}, {0xAF, 0xFF},
};

// True when lowByte falls in any inclusive range of kNoRow; both 0x30 and 0x31 match {0x30, 0x31}.
bool hasNoRow(int lowByte) {
    for (const auto& [first, last] : kNoRow) {
        if (lowByte >= first && lowByte <= last) return true;
    }
    return false;
}

// kNoRow covers 1+2+29+13+6+1+6+1+11+1+6+1+81 = 159 low bytes, which leaves 256 - 159 = 97 with a
// row. A set of exactly 97 texts then also proves that no two rows share a text.
TEST(KktErrorText, RegisterTableHasExactly97DistinctRows) {
    std::set<std::string> texts;
    for (int lowByte = 0; lowByte <= 0xFF; ++lowByte) {
        const std::string text = kktErrorText(static_cast<uint32_t>(lowByte));
        // A low byte counts as fallback only on an exact match with the decimal form, e.g. kNoText
        // + " 27" for 0x1B.
        const bool fallback = text == kNoText + " " + std::to_string(lowByte);
        EXPECT_EQ(fallback, hasNoRow(lowByte)) << std::hex << lowByte << ": " << text;
        if (fallback) continue;
        texts.insert(text);
        // The high byte of a register code is never looked at.
        EXPECT_EQ(kktErrorText(0xAB00u | static_cast<uint32_t>(lowByte)), text);
    }
    EXPECT_EQ(texts.size(), 97u);
}

}  // namespace
}  // namespace qarn
