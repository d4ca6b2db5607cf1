#pragma once

#include "common/Setting/Setting.h"

#include <QVariantMap>

// Application configuration kolv.ini, shared by the console and the worker.
class CAppConfig : public CSetting
{
public:
    // Signing key of the photo signature when Review/SignKey holds no valid one.
    static constexpr const char* kDefaultSignKey = "SELK#kolv@Review";
    // Host and port that presets 1 and 2 write into App/VerifyHost.
    static constexpr const char* kPresetHost = KOLV_PRESET_HOST;

    static CAppConfig& instance();

    // kolv.ini beside the running program (the working folder when no application exists).
    static QString defaultFilePath();

    // Tests build their own; programs use instance().
    CAppConfig() = default;

    void preset(int n) override;
    QString presetName() const;

    // Lays the registered keys of another ini file over this one and syncs.
    void overset(const QString& path);
    // The same with the other file read beforehand (readOverlay), so kolv.ini can be
    // rebuilt from defaults and overlaid with its own former contents.
    void overset(const QVariantMap& other, const QString& path);
    // Every key of an ini file (UTF-8) with its value; empty for a missing file.
    static QVariantMap readOverlay(const QString& path);

    // Validated Review/SignKey: exactly 16 ASCII bytes.
    QByteArray signKey() const;

protected:
    void loadDefaults() override;
};

