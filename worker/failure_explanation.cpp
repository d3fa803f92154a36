#include "failure_explanation.h"

#include <filesystem>

namespace {

struct Texts {
    const char* english;
    const char* russian;
};

struct SymptomTexts {
    Texts cause;
    Texts hint;
};

const char* in(const Texts& texts, Language language)
{
    return language == Language::English ? texts.english : texts.russian;
}

SymptomTexts symptom_texts(BootSymptom symptom)
{
    switch (symptom) {
    case BootSymptom::Nothing:
        return { { "no answer from the module", "модуль не отвечает" },
            { "nothing came back after a reset either: check the module's power, that this port is the module's, "
              "and the wiring (the adapter's TX to the module's RX, its RX to the module's TX); "
              "a board without auto-reset needs BOOT (IO0) held while pressing RESET (EN)",
                "после сброса от него тоже ничего не пришло: проверьте питание модуля, что выбран его порт, "
                "и провода (TX адаптера к RX модуля, RX адаптера к TX модуля); на плате без автосброса "
                "держите BOOT (IO0), нажимая RESET (EN)" } };
    case BootSymptom::FirmwareBoot:
        return { { "the module booted its firmware, not its bootloader",
                     "модуль запустил свою прошивку, а не загрузчик" },
            { "IO0 was not low at the reset: hold BOOT (IO0) while pressing RESET (EN), "
              "or the board lacks its auto-reset wiring",
                "при сбросе IO0 не был прижат к земле: держите BOOT (IO0), нажимая RESET (EN), "
                "или на плате нет цепи автосброса" } };
    case BootSymptom::DownloadMode:
        return { { "the module is in its bootloader but never answered", "модуль в загрузчике, но не ответил" },
            { "it does not hear the host: check the adapter's TX line to the module's RX, and the rate (--baud)",
                "он не слышит компьютер: проверьте провод от TX адаптера к RX модуля и скорость" } };
    case BootSymptom::FastCrystal:
        return { { "the module is an ESP8266 whose boot text came at 115200 baud, not 74880: a 40 MHz crystal",
                     "это ESP8266 с кварцем 40 МГц: его загрузчик печатал на 115200 бод, а не на 74880" },
            { "its answers arrive at 40/26 of the host's rate: use a module with the usual 26 MHz crystal",
                "его ответы приходят на скорости 40/26 от выбранной: возьмите модуль с обычным кварцем 26 МГц" } };
    case BootSymptom::OtherText:
        return { { "the port sent text, but no module's boot message",
                     "из порта пришёл текст, но не сообщение загрузчика модуля" },
            { "the module was not reset, or this is not its port: hold BOOT (IO0) while pressing RESET (EN), "
              "or pick the module's port (orvanta-flash ports)",
                "модуль не сбросился, или это не его порт: держите BOOT (IO0), нажимая RESET (EN), "
                "или выберите порт модуля" } };
    case BootSymptom::Garbage:
        break;
    }
    return { { "only unreadable bytes came from the module", "от модуля пришли только нечитаемые байты" },
        { "a rate mismatch or noise: check the cable and its ground; "
          "an ESP8266 with a 40 MHz crystal talks at 40/26 of the rate",
            "скорости не совпадают, или на линии помехи: проверьте кабель и общий провод (GND); "
            "ESP8266 с кварцем 40 МГц говорит на 40/26 от скорости" } };
}

// The window's words for what the English describe() says.
FailureExplanation in_russian(RunOutcome outcome, const RunFailure& failure)
{
    using Cause = loader::CommandFailure::Cause;
    const loader::CommandFailure& command = failure.command;
    if (outcome == RunOutcome::PortNotOpened) {
        return { "Не удалось открыть порт: " + failure.port_error,
            "порт занят другой программой (монитором порта, другим прошивальщиком), нет прав на него, "
            "или адаптер отключён: закройте ту программу, переподключите адаптер и выберите его порт" };
    }
    if (command.cause == Cause::FileUnreadable) {
        const std::filesystem::path path = std::filesystem::absolute(std::filesystem::u8path(command.detail));
        return { "Файл " + path.filename().u8string() + " не найден или не читается в папке "
                + path.parent_path().u8string(),
            "положите его в эту папку или выберите другой файл прошивки" };
    }
    if (command.cause == Cause::LineFailed) {
        return { "Порт пропал во время прошивки: " + command.detail,
            "адаптер отключили, или он потерял питание: подключите его снова и прошейте модуль заново, "
            "пока прошивка в нём не полная" };
    }
    if (command.cause == Cause::NoAnswer && failure.step != RunStep::Connecting) {
        return { "Модуль перестал отвечать во время прошивки",
            "чаще всего проседает питание под нагрузкой или сбоит длинный кабель: дайте модулю 3,3 В "
            "от источника с запасом по току, возьмите короткий кабель или меньшую скорость и прошейте заново" };
    }
    return { "Прошивка не удалась: " + describe(outcome, failure),
        "прошейте заново; если ошибка повторится, выберите меньшую скорость и возьмите короткий кабель" };
}

}  // namespace

FailureExplanation explain_symptom(BootSymptom symptom, Language language)
{
    const SymptomTexts texts = symptom_texts(symptom);
    return { in(texts.cause, language), in(texts.hint, language) };
}

FailureExplanation explain_failure(
    RunOutcome outcome, const RunFailure& failure, std::optional<BootSymptom> symptom, Language language)
{
    if (outcome == RunOutcome::Succeeded || outcome == RunOutcome::Stopped) {
        return {};
    }
    if (outcome == RunOutcome::NotConnected && symptom) {
        return explain_symptom(*symptom, language);
    }
    if (language == Language::English) {
        return { describe(outcome, failure), {} };
    }
    if (sync_unanswered(outcome, failure)) {
        return explain_symptom(BootSymptom::Nothing, language);
    }
    return in_russian(outcome, failure);
}
