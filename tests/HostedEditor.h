#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <gtest/gtest.h>

#include <functional>

// What a host does when the user opens a hosted plug-in's window: creates the editor,
// puts it in a real window on the X server, plays with it open, then closes it.
inline void openTheWindowPlayAndCloseIt (juce::AudioPluginInstance& plugin, const std::function<void()>& play)
{
    ASSERT_TRUE (plugin.hasEditor());
    std::unique_ptr<juce::AudioProcessorEditor> editor (plugin.createEditorIfNeeded());
    ASSERT_NE (editor, nullptr);
    editor->setVisible (true);
    editor->addToDesktop (0);
    juce::MessageManager::getInstance()->runDispatchLoopUntil (300);

    EXPECT_EQ (editor->getWidth(), 980);
    EXPECT_EQ (editor->getHeight(), 760);
    EXPECT_TRUE (editor->isOnDesktop());

    play();
    juce::MessageManager::getInstance()->runDispatchLoopUntil (200);

    plugin.editorBeingDeleted (editor.get());
    editor.reset();
    juce::MessageManager::getInstance()->runDispatchLoopUntil (100);
}
