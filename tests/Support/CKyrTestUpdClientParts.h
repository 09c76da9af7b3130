#pragma once
// CKyrTestUpdClientParts: the engine's production parts with one change for the update scenarios:
// the engine's net container takes its place in the server's node tree through the tests' start-up
// step (CKyrTestInitStep), the one the test update server answers. Owned by the engine like any
// parts factory.

#include <memory>

#include "KyrUc/Client/CKyrUpdClientEngineParts.h"
#include "KyrUc/Client/CKyrUpdNetContainer.h"
#include "tests/Support/CKyrTestInitStep.h"

class CKyrTestUpdNetContainer : public CKyrUpdNetContainer
{
public:
    using CKyrUpdNetContainer::CKyrUpdNetContainer;
    CKyrSmartPtr<CKyrInitRouter> CreateInitRouter(int loginType) override { return new CKyrTestInitStep(this); }
};

class CKyrTestUpdClientParts : public CKyrUpdClientEngineParts
{
public:
    std::unique_ptr<IKyrUpdNetContainer> CreateNetContainer(CKyrUpdClientEngine& engine) override
    {
        return std::make_unique<CKyrTestUpdNetContainer>(&engine);
    }
};
