// What our frame server offers a plugin beyond the 2.5 interface, in ways a
// 2.5 host never trips over: the host tells through SetCacheHints values
// AviSynth+ never sends (it sends 509 and 514), and the plugin asks through
// functions only our host has, found with FunctionExists and called with
// Invoke. Under another host FunctionExists answers false and the plugin
// works without them.
#pragma once

// A cache hint: the run of frames the host is about to request starts at
// frame `frame_range`. Filters pass it on to the clips they read; a filter
// whose frames depend on what was made before them in a run (the noise fill)
// makes them as a run from there would.
inline constexpr int VORLIX_HINT_FIRST_FRAME = 0x564f5231;  // "VOR1"

// Describes a named parameter of a function registered before, for the
// host's help. Arguments: the function's name, the parameter's name, its
// default as a script literal ("40", "0.8", "true"; empty: none) and the
// values it takes, in words ("from 0 to 1"; empty: any). The host copies the
// texts and refuses a parameter the function's signature does not name.
inline constexpr const char* VORLIX_HOST_DESCRIBE_PARAM = "VorlixHost_DescribeParam";
inline constexpr const char* VORLIX_HOST_DESCRIBE_PARAM_SIGNATURE = "ssss";

// Tells the host how many bytes a frame request of the clip being built
// holds at its peak besides its frames (its work images), so that it can
// budget the frames in flight. Arguments: the high and the low 32 bits.
inline constexpr const char* VORLIX_HOST_DECLARE_WORKING_SET = "VorlixHost_DeclareFrameWorkingSet";
inline constexpr const char* VORLIX_HOST_DECLARE_WORKING_SET_SIGNATURE = "ii";
