// The Settings tab: every user setting with its range, the audio and speech-to-text
// diagnostics, and the list of global shortcuts with the ones another app has taken. Controls
// that must act at once call the controller or the window here; the rest are read where they
// are used (the answer client next frame, listening at its next start, the next capture), and
// the debounced save notices every change through the settings fingerprint.

#include <algorithm>
#include <array>
#include <cfloat>
#include <mutex>
#include <string>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_stdlib.h>

#include "base/session_log.h"
#include "platform/file_dialog.h"
#include "ui/draw_widgets.h"
#include "ui/imgui_ui.h"
#include "ui/palette.h"

namespace morvelin {
namespace {

// A labelled row: the label in the left column, the widget filling the rest of the line.
void labelRow(const char* label) {
    // Must be called right before the widget it labels. The row width is read before the label is
    // drawn, so the widget column starts at 38% of the full row. For example, a 500 px row puts
    // every widget at 190 px. SetNextItemWidth(-FLT_MIN) then stretches that widget to the right
    // edge.
    const float rowWidth = ImGui::GetContentRegionAvail().x;
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(label);
    ImGui::SameLine(0.38f * rowWidth);
    ImGui::SetNextItemWidth(-FLT_MIN);
}

// A combo over the model table, the current entry focused when it opens. True on a choice.
bool modelCombo(const char* id, std::int32_t& index) {
    bool chosen = false;
    // Only the preview is clamped, so a stored index of -3 shows entry 0. The stored index itself
    // is left as it is until the user picks an entry.
    const std::size_t current =
        static_cast<std::size_t>(std::clamp<std::int32_t>(index, 0, kCustomModelIndex));
    if (ImGui::BeginCombo(id, kModelTable[current])) {
        for (std::size_t i = 0; i < kModelTable.size(); ++i) {
            const bool selected = i == current;
            // Selectable reports a click even on the entry that is already current, so callers can
            // see a "choice" that changes nothing.
            if (ImGui::Selectable(kModelTable[i], selected)) {
                index = static_cast<std::int32_t>(i);
                chosen = true;
            }
            // Scrolls the open list to the current entry and gives it keyboard focus.
            if (selected)
                ImGui::SetItemDefaultFocus();
        }
        ImGui::EndCombo();
    }
    return chosen;
}

// One row of the shortcut list. The registered flag picks the row's colour and whether the "taken
// by another app" note is added.
struct Shortcut {
    const char* keys;
    const char* description;
    bool registered;
};

}  // namespace

void ImGuiUI::drawSettingsTab() {
    const ImGuiStyle& style = ImGui::GetStyle();
    OverlayWindow* overlay = services.overlay;
    // The negative height leaves one framed row plus spacing free below the child. Whatever the
    // caller draws after this tab stays in view while the settings scroll.
    ImGui::BeginChild("##settings",
                      ImVec2(0.0f, -(ImGui::GetFrameHeightWithSpacing() + style.ItemSpacing.y)));

    labelledRule("OpenRouter");
    labelRow("API key");
    // The edit returns true on every keystroke. It only raises llmSettingsDirty here; the flag is
    // consumed elsewhere.
    if (ImGui::InputTextWithHint("##or-key", "sk-or-... (or set OPENROUTER_API_KEY)",
                                 &openRouterKey, ImGuiInputTextFlags_Password))
        llmSettingsDirty = true;

    labelledRule("Live answers");
    labelRow("Answer model");
    if (modelCombo("##model", answerModelIndex))
        llmSettingsDirty = true;
    itemTooltip(
        "Used for spoken and typed questions. Pick a fast model (e.g. "
        "openai/gpt-4o-mini)\nso answers start within a second or two. Screenshots use "
        "the Screenshot model below.");
    // The custom id field appears only for the custom entry. Its text is kept while it is hidden,
    // so switching back restores it.
    if (answerModelIndex == kCustomModelIndex) {
        labelRow("Custom model id");
        if (ImGui::InputTextWithHint("##custom-model", "provider/model-id", &customAnswerModel))
            llmSettingsDirty = true;
    }

    labelledRule("Hands-free answering");
    // handsFree is atomic and Checkbox needs a plain bool, so a copy is edited. Changes go through
    // setHandsFree rather than a direct store.
    bool answerAutomatically = handsFree.load();
    if (ImGui::Checkbox("Answer detected questions automatically while listening",
                        &answerAutomatically))
        setHandsFree(answerAutomatically);
    itemTooltip(
        "On (default): detect each question and answer it automatically.\nOff = "
        "\"Answer on click\": keep listening and transcribing, but answer only when "
        "you\npress Answer (Ctrl+Shift+A). The answer covers everything heard since your "
        "last answer.");
    labelRow("End-of-question silence");
    // AlwaysClamp also bounds values typed in with Ctrl+click to 400–2500 ms. applySilenceSetting
    // runs only on frames where the value changed.
    if (ImGui::SliderInt("##silence", &silenceMs, 400, 2500, "%d ms", ImGuiSliderFlags_AlwaysClamp))
        applySilenceSetting();
    labelRow("Questions from my mic");
    static constexpr const char* kMicModes[] = {"Answer when the interviewer is silent",
                                                "Always answer", "Never answer"};
    // The combo index is the stored mode, in the order of kMicModes: 0 gates on interviewer
    // silence, 1 always answers, 2 never answers.
    int micMode = micAnswerMode.load();
    if (ImGui::Combo("##mic-mode", &micMode, kMicModes, IM_ARRAYSIZE(kMicModes)))
        micAnswerMode.store(micMode);
    colouredTextWrapped(
        palette::muted(),
        "The interviewer's audio (playing on this PC) is always answered. With the default, a "
        "question spoken into your mic is also answered unless interviewer audio is active "
        "(laptop mics hear the speakers, which would double-answer). That makes solo testing "
        "work without any setup.");

    labelledRule("Speech-to-text");
    labelRow("Engine");
    static constexpr const char* kEngines[] = {
        "OpenRouter transcription (uses your OpenRouter key)",
        "Deepgram live streaming (lowest latency)"};
    ImGui::Combo("##stt-engine", &sttEngine, kEngines, IM_ARRAYSIZE(kEngines));
    // Only the chosen engine's fields are drawn. The other engine's key, URL or model keep their
    // values while hidden.
    if (sttEngine == 0) {
        labelRow("Transcription model");
        ImGui::InputText("##stt-model", &sttModel);
        labelRow("Language (ISO code)");
        ImGui::InputTextWithHint("##stt-lang", "en  (empty = auto-detect)", &sttLanguage);
        colouredTextWrapped(
            palette::muted(),
            "Speech is cut at pauses and transcribed per utterance, with live partial results "
            "while someone talks. deepgram/nova-3 is fastest (~$0.26/hour of audio); "
            "openai/whisper-large-v3-turbo is ~1 s slower but ~$0.01/hour.");
    } else {
        labelRow("Deepgram API key");
        ImGui::InputTextWithHint("##stt-key", "Deepgram key (or set DEEPGRAM_API_KEY)",
                                 &deepgramKey, ImGuiInputTextFlags_Password);
        labelRow("WebSocket URL");
        ImGui::InputText("##stt-url", &sttUrl);
    }
    colouredText(palette::muted(),
                 "Speech-to-text changes apply the next time you start listening.");

    labelledRule("Overlay");
    labelRow("Interactive opacity");
    bool opacityChanged = ImGui::SliderFloat("##op-active", &interactiveOpacity, 0.3f, 1.0f, "%.2f",
                                             ImGuiSliderFlags_AlwaysClamp);
    labelRow("Click-through opacity");
    // This uses |= rather than ||, so the second slider is still drawn on a frame where the first
    // one changed. Short-circuiting would make it vanish for that frame.
    opacityChanged |= ImGui::SliderFloat("##op-passive", &clickThroughOpacity, 0.1f, 1.0f, "%.2f",
                                         ImGuiSliderFlags_AlwaysClamp);
    // Without an overlay the sliders still update the stored values. Nothing is applied to a
    // window in that case.
    if (opacityChanged && overlay)
        overlay->setOpacity(interactiveOpacity, clickThroughOpacity);
    ImGui::Checkbox("Grow the window to fit the answer (up to the screen height)", &autoHeight);
    itemTooltip(
        "On: the answer area is as tall as the answer; the window grows downward as it "
        "streams,\nstops at the bottom of the screen, and then the answer scrolls.\nOff: "
        "the window keeps the height you give it by dragging its edges.");

    labelledRule("Privacy");
    // The checkbox reflects the overlay's real state each frame rather than a stored field. With
    // no overlay it shows off, and a click is dropped.
    bool hidden = overlay && overlay->captureProtected();
    if (ImGui::Checkbox("Hide the HUD from screen capture, recording and sharing", &hidden) &&
        overlay)
        overlay->setCaptureProtection(hidden);
    // The overlay's last error is shown whenever it is non-empty, so a failed protection request
    // stays visible under the checkbox.
    if (overlay && !overlay->lastError().empty())
        colouredTextWrapped(palette::error(), fmt::format("Unavailable: {}", overlay->lastError()));

    labelledRule("Screen capture");
    labelRow("Screenshot model");
    // The custom check is taken once, before the combo. The half-width combo and the SameLine text
    // field therefore always come as a pair within a frame. A switch made this frame changes the
    // layout on the next one.
    const bool customShotModel = screenshotModelIndex == kCustomModelIndex;
    if (customShotModel)
        ImGui::SetNextItemWidth((ImGui::GetContentRegionAvail().x - style.ItemSpacing.x) * 0.5f);
    // The choice is not flagged as dirty here, unlike the answer model.
    modelCombo("##shot-model", screenshotModelIndex);
    if (customShotModel) {
        ImGui::SameLine();
        ImGui::SetNextItemWidth(-FLT_MIN);
        ImGui::InputTextWithHint("##shot-custom", "provider/model-id", &customScreenshotModel);
    }
    colouredTextWrapped(palette::muted(),
                        "Questions that include screenshots use this model; everything else uses "
                        "the model chosen under Live answers. Pick one that accepts images.");
    ImGui::Checkbox("Hide the overlay while taking the screenshot", &hideWhileCapturing);
    labelRow("Max image width");
    ImGui::SliderInt("##shot-width", &screenshotMaxWidth, 640, 3840, "%d px",
                     ImGuiSliderFlags_AlwaysClamp);

    labelledRule("Conversation");
    std::size_t memorySize = 0;
    {
        // memory is guarded by stateMutex. Only its size is copied under the lock, and the lock is
        // released before any drawing or the Reset handler runs.
        std::lock_guard lock(stateMutex);
        memorySize = memory.size();
    }
    ImGui::AlignTextToFramePadding();
    ImGui::Text("Follow-up memory: %zu messages", memorySize);
    ImGui::SameLine();
    if (ImGui::Button("Reset"))
        resetMemory();

    drawDiagnostics();

    labelledRule("Global shortcuts");
    // Four rows take their state from hotkeyHeld and two from the overlay. Without an overlay,
    // those two show in the error colour as "taken".
    const Shortcut shortcuts[] = {
        {"Ctrl+Shift+L", "toggle listening", hotkeyHeld(kHotkeyListen)},
        {"Ctrl+Shift+A", "answer now (everything heard since your last answer)",
         hotkeyHeld(kHotkeyAnswer)},
        {"Ctrl+Shift+S", "capture the screen (adds a screenshot to the tray)",
         hotkeyHeld(kHotkeyCapture)},
        {"Ctrl+Shift+Backspace", "clear the answer card", hotkeyHeld(kHotkeyClear)},
        {"Ctrl+Shift+Space", "toggle click-through",
         overlay && overlay->clickThroughHotkeyRegistered()},
        {"Ctrl+Alt+H", "show / hide the HUD", overlay && overlay->visibilityHotkeyRegistered()},
    };
    for (const Shortcut& shortcut : shortcuts) {
        colouredText(shortcut.registered ? palette::accent() : palette::error(), shortcut.keys);
        ImGui::SameLine();
        colouredText(palette::muted(),
                     fmt::format("{}{}", shortcut.description,
                                 shortcut.registered ? "" : "  (taken by another app)"));
    }

    // EndChild pairs with the BeginChild above. It is reached on every path, so the window stack
    // stays balanced.
    ImGui::EndChild();
}

void ImGuiUI::drawDiagnostics() {
    labelledRule("Diagnostics");
    // This is only a hint. The level bars below are still drawn, empty, while listening is off.
    if (!listening)
        colouredText(palette::muted(), "Turn Listening on to see live audio levels.");

    std::array<std::string, 2> sttTexts;
    {
        std::lock_guard lock(stateMutex);
        // Both status strings are copied under the lock, so the loop below reads one consistent
        // snapshot without holding the mutex.
        sttTexts = sttStatus;
    }

    AudioCapture* capture = services.capture;
    const float fontSize = ImGui::GetFontSize();
    for (AudioSource source : {AudioSource::SystemAudio, AudioSource::Microphone}) {
        // i indexes the capture arrays and sttTexts alike, so both must use the same source order.
        const std::size_t i = sourceIndex(source);
        if (source == AudioSource::SystemAudio)
            colouredText(palette::interviewer(), "Interviewer (system audio)");
        else
            colouredText(palette::accent(), "You (microphone)");
        ImGui::SameLine();
        colouredText(palette::muted(), capture ? capture->status(source) : std::string());

        const bool capturing = capture && capture->capturing[i].load();
        const bool speaking = capture && capture->speaking[i].load();
        // With no capture service, level and floor both read as kSilenceFloorDb.
        const float levelDb = capture ? capture->levelDb[i].load() : kSilenceFloorDb;
        const float floorDb = capture ? capture->floorDb[i].load() : kSilenceFloorDb;
        const auto dbFraction = [](float db) {
            // This maps -80..0 dB onto 0..1. For example, -20 dB gives 60/80 = 0.75, -100 dB gives
            // 0, and +5 dB gives 1.
            return std::clamp((db + 80.0f) / 80.0f, 0.0f, 1.0f);
        };

        ImGui::PushStyleColor(ImGuiCol_PlotHistogram,
                              speaking ? palette::accent() : palette::muted());
        // The bar shows a level only while capturing. Its colour switches to the accent while the
        // source counts as speaking.
        ImGui::ProgressBar(capturing ? dbFraction(levelDb) : 0.0f,
                           ImVec2(-FLT_MIN, 0.5f * fontSize), "");
        ImGui::PopStyleColor();
        const ImVec2 barMin = ImGui::GetItemRectMin();
        const ImVec2 barMax = ImGui::GetItemRectMax();
        // The floor marker is placed at the same scale as the bar. On a 200 px bar, a -60 dB floor
        // gives 0.25, so the marker sits 50 px from the left edge. It extends 2 px above and below
        // the bar.
        const float floorX = barMin.x + (barMax.x - barMin.x) * dbFraction(floorDb);
        ImGui::GetWindowDrawList()->AddLine(ImVec2(floorX, barMin.y - 2.0f),
                                            ImVec2(floorX, barMax.y + 2.0f),
                                            ImGui::GetColorU32(palette::error()), 2.0f);

        const std::uint32_t utterances = capture ? capture->utteranceCount[i].load() : 0;
        colouredText(palette::muted(),
                     fmt::format("level {:.0f} dB  floor {:.0f} dB  {}  utterances {}  STT: {}",
                                 capturing ? levelDb : kSilenceFloorDb, floorDb,
                                 speaking ? "SPEAKING" : "quiet", utterances,
                                 sttTexts[i].empty() ? std::string("-") : sttTexts[i]));
    }

    const std::filesystem::path& logPath = Logger::instance().path();
    // Without a log path, the Reconnect and Open log buttons are not drawn at all.
    if (logPath.empty())
        return;
    if (ImGui::Button("Reconnect audio") && capture)
        capture->reconnectGeneration.fetch_add(1);
    ImGui::SameLine();
    if (ImGui::Button("Open session log")) {
        // An empty result means the log opened. Any other text replaces the status line.
        const std::string error = openWithDefaultApp(logPath);
        if (!error.empty())
            statusText = error;
    }
    ImGui::SameLine();
    ImGui::AlignTextToFramePadding();
    colouredText(palette::muted(), logPath.string());
}

}  // namespace morvelin
