#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <gtest/gtest.h>

#include <cstdlib>

// A bundle loaded as a DAW loads it: its one plug-in, created through the format's
// hosting at this rate and largest block size.
inline std::unique_ptr<juce::AudioPluginInstance> loadBundle (juce::AudioPluginFormat& format, const juce::String& path,
                                                              double sampleRate, int maxBlockSize)
{
    juce::OwnedArray<juce::PluginDescription> types;
    format.findAllTypesForFile (types, path);
    if (types.size() != 1)
        return nullptr;

    juce::String error;
    auto instance = format.createInstanceFromDescription (*types[0], sampleRate, maxBlockSize, error);
    EXPECT_TRUE (error.isEmpty()) << error;
    return instance;
}

// What a host writes when the user saves a preset of a VST 3 plug-in: the .vstpreset
// file's bytes.
inline juce::MemoryBlock vst3PresetOf (juce::AudioPluginInstance& instance)
{
    struct Visitor final : juce::ExtensionsVisitor
    {
        juce::MemoryBlock preset;
        void visitVST3Client (const VST3Client& client) override { preset = client.getPreset(); }
    } visitor;
    instance.getExtensions (visitor);
    return visitor.preset;
}

// JUCE's LV2 hosting also loads the bundles in ~/.lv2: an installed copy of a plug-in
// (the same URI) must not stand in for the one just built. Call before the first LV2
// format object is made.
inline void hideInstalledLv2Bundles()
{
    static const juce::TemporaryFile emptyHome;
    emptyHome.getFile().createDirectory();
    ::setenv ("HOME", emptyHome.getFile().getFullPathName().toRawUTF8(), 1);
}
