#pragma once

#include "common/Setting/Setting.h"

// Per-user configuration user.ini in the work root.
class CUserConfig : public CSetting
{
public:
    static CUserConfig& instance();

    // "%1/user.ini" with the application property TmpDir (the work root).
    static QString defaultFilePath();

    // Tests build their own; programs use instance().
    CUserConfig() = default;

protected:
    void loadDefaults() override;
};
