// FindMethodQuietly: the method lookup of a type (in order, by name,
// argument count and occurrence) over the methods as fetched, making the
// objects of the selected method alone. A type of a thousand methods is
// searched without a thousand method objects being made.
//
// The walk through the contract classes (NumChildren, ChildAt, Name,
// NumArguments of each method) shows every step to an installed Observer;
// this one does not, so it refuses an observed type and the caller walks.
#pragma once

#include "ElementInterface.h"
#include "MethodInterface.h"
#include "halvo_export.h"

namespace halvo {

// Answers false, doing nothing, when `type` has an Observer. Otherwise
// fetches the type's methods if not yet fetched (throwing what NumChildren
// throws) and sets *found to the `occurrence`-th method (from 0) named
// exactly `name` with `arg_count` arguments, or with any count when
// `arg_count` is -1 (then the first of that name, whatever `occurrence`), or
// to null when there is none or `occurrence` < 0 or `arg_count` < -1.
// REQUIRES: `name` non-null.
HALVO_EXPORT bool FindMethodQuietly(const TypeInterface& type, const char* name, int arg_count,
                                    int occurrence, MethodInterface** found);

}  // namespace halvo
