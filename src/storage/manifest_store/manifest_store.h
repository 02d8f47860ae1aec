#pragma once

// The manifest store: versions of a namespace's manifest, their pointers and
// publication.
#include "storage/manifest_store/bootstrap.h"
#include "storage/manifest_store/claim.h"
#include "storage/manifest_store/pointer_resolution.h"
#include "storage/manifest_store/publish.h"
#include "storage/manifest_store/resolved_manifest.h"
#include "storage/manifest_store/sst_index.h"
