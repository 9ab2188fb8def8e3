// Preset files a user imports and the documents the stores keep in the
// preferences. Each input is read as an import file (decoded, then checked
// against the capture key, merged with the built-in presets and replacing
// them) and as the stored presets, user profile and context defaults, each
// through its store's loader on a preferences file of its own.

#include "FuzzSupport.h"

#include "generation/ContextDefaults.h"
#include "generation/PresetStore.h"
#include "generation/UserProfile.h"
#include "settings/PresetImport.h"

using namespace vexlo;

namespace {

std::unique_ptr<Preferences> preferences;
QList<PresetOption> builtIn;
const VexloShortcut captureKey{0x31, VexloShortcut::cmdKey | VexloShortcut::shiftKey, QStringLiteral("⇧⌘Space")};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::quietLogs();
    preferences = std::make_unique<Preferences>(fuzz::scratchDir() + QStringLiteral("/preferences.ini"));
    builtIn = PresetStore::seedPresets();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const QByteArray input = fuzz::bytes(data, size);
    VEXLO_FUZZ_EXPECTED_ERRORS({
        const QList<PresetOption> decoded = PresetStore::decodePresetImport(input);
        (void)settings::sanitizeImportedPresets(decoded, captureKey, std::nullopt, {});
        (void)settings::sanitizeImportedPresets(decoded, captureKey, captureKey, builtIn).notes();
    });
    preferences->removeAll();
    preferences->setJson(PresetStore::presetsKey, input);
    preferences->setJson(UserProfileStore::profileKey, input);
    preferences->setJson(ContextDefaultsStore::entriesKey, input);
    VEXLO_FUZZ_EXPECTED_ERRORS({
        (void)PresetStore::loadStoredPresets(*preferences);
        (void)UserProfileStore::loadStoredProfile(*preferences);
        (void)ContextDefaultsStore::load(*preferences);
    });
    return 0;
}
