import QtQuick
import QtQuick.Controls
import QtTest
import Marquelle
import MarquelleTest

// The Channels screen and its editors against the composed server's channel manager and library.
Item {
    id: root
    width: 900
    height: 760

    Component {
        id: channelsView
        ChannelsView { anchors.fill: parent; windowModel: services.mainModel }
    }

    function findChild(item, name) {
        if (!item)
            return null
        if (item.objectName === name)
            return item
        const children = item.children || []
        for (let i = 0; i < children.length; ++i) {
            const found = findChild(children[i], name)
            if (found)
                return found
        }
        if (item.contentItem && item.contentItem !== item) {
            const inContent = findChild(item.contentItem, name)
            if (inContent)
                return inContent
        }
        return null
    }

    function findAll(item, name, into) {
        into = into || []
        if (!item)
            return into
        if (item.objectName === name && item.visible)
            into.push(item)
        const children = item.children || []
        let contentIsChild = false
        for (let i = 0; i < children.length; ++i) {
            contentIsChild = contentIsChild || children[i] === item.contentItem
            findAll(children[i], name, into)
        }
        // A Flickable's content item is also one of its children: visit it once.
        if (item.contentItem && item.contentItem !== item && !contentIsChild)
            findAll(item.contentItem, name, into)
        return into
    }

    ScreenTestCase {
        name: "Channels"
        when: windowShown

        function snapshot(name) {
            // Pictures only: let switch handles and sheet transitions come to rest first, so the
            // picture shows the state the checks saw.
            wait(300)
            waitForRendering(root)
            grabImage(Overlay.overlay ? Overlay.overlay : root).save(services.screenshotPath(name))
        }

        function openScreen() {
            tryVerify(() => services.mainModel.channelsReady && services.mainModel.dataStoreReady, 30000)
            const view = createTemporaryObject(channelsView, root)
            tryVerify(() => view.model.libraryStateLoaded, 10000)
            return view
        }

        function openEditor(view, type) {
            findChild(view, "addChannelButton").clicked()
            tryVerify(() => view.typePrompt.opened)
            findChild(view.typePrompt, type + "ChannelChoice").clicked()
            tryVerify(() => view.sheet.opened)
            return view.sheet.contentItem.item
        }

        function sheetChild(view, name) { return findChild(view.sheet.contentItem, name) }

        function distinct(list) { return list.filter((entry, i) => list.indexOf(entry) === i).sort() }

        // The channel's stored programmes, checked to be its own, of `mediaType` and back to back
        // over 24 hours; returns the distinct titles they play.
        function scheduledTitles(id, mediaType) {
            const programmes = ChannelFixtures.schedule(services.mainModel, id)
            verify(programmes.length > 0, "no programmes for " + id)
            for (let i = 0; i < programmes.length; ++i) {
                compare(programmes[i].channelId.toUpperCase(), id.toUpperCase())
                compare(programmes[i].mediaId.type, mediaType)
                if (i > 0)
                    compare(programmes[i].startTime, programmes[i - 1].endTime)
            }
            const span = Date.parse(programmes[programmes.length - 1].endTime) - Date.parse(programmes[0].startTime)
            verify(span >= 86399000, "the programmes span " + span + " ms")
            return distinct(programmes.map(p => p.title))
        }

        // What a logged-in client is served for the channel from now on: the distinct titles.
        function servedTitles(id) {
            const served = services.servedProgramme(id)
            compare(served.error, "")
            return distinct(served.items.map(p => p.title))
        }

        // Once deleted, nothing of the channel's programme is stored or served.
        function verifyProgrammeGone(id) {
            compare(ChannelFixtures.scheduleLength(services.mainModel, id), 0)
            compare(services.servedProgramme(id).items.length, 0)
            verify(services.servedCurrent(id).error !== "")
        }

        function test_1_emptyLibraryThenVideoChannelLifecycle() {
            const empty = openScreen()
            verify(findChild(empty, "noMediaState") !== null)
            snapshot("channels-no-media")
            empty.destroy()
            wait(0)

            ChannelFixtures.seedVideoLibrary(services.mainModel)
            const view = openScreen()
            verify(findChild(view, "noChannelsState") !== null)
            snapshot("channels-no-channels")

            // No songs: the music choice is off and says why.
            findChild(view, "addChannelButton").clicked()
            tryVerify(() => view.typePrompt.opened)
            verify(!findChild(view.typePrompt, "musicChannelChoice").enabled)
            verify(findChild(view.typePrompt, "videoChannelChoice").enabled)
            verify(findChild(view.typePrompt, "typePromptMessage").visible)
            snapshot("channels-type-prompt")
            findChild(view.typePrompt, "typePromptCancel").clicked()
            tryVerify(() => !view.typePrompt.visible)

            const sheetView = openEditor(view, "video")
            const editor = view.model.editor
            compare(sheetChild(view, "editorTitle").text, "New Channel")
            verify(!sheetChild(view, "refreshButton").visible)
            verify(!sheetChild(view, "saveButton").enabled)
            verify(editor.includeMovies && editor.includeShows)
            compare(editor.sortOrder, 0)
            // The switches and the order choice show which state is on: a blue track with the knob
            // at its right end for on; the chosen order filled in blue.
            const movies = sheetChild(view, "includeMovies")
            compare(String(findChild(movies, "switchTrack").color), String(Theme.blue))
            verify(findChild(movies, "switchKnob").x + findChild(movies, "switchKnob").width / 2 > findChild(movies, "switchTrack").width / 2)
            const order = sheetChild(view, "sortOrder")
            compare(String(findChild(order, "segment-Random").background.color), String(Theme.accent))
            compare(String(findChild(order, "segment-Random").contentItem.color), "#ffffff")
            verify(String(findChild(order, "segment-Alphabetical").background.color) !== String(Theme.accent))
            mouseClick(findChild(order, "segment-Alphabetical"))
            compare(editor.sortOrder, 1)
            compare(String(findChild(order, "segment-Alphabetical").background.color), String(Theme.accent))
            verify(String(findChild(order, "segment-Random").background.color) !== String(Theme.accent))
            mouseClick(findChild(order, "segment-Random"))
            compare(editor.sortOrder, 0)
            tryVerify(() => !editor.isLoading, 10000)
            compare(editor.availableGenres, ["Action", "Crime", "Drama", "Horror", "Science Fiction"])

            editor.name = " \t "
            verify(!sheetChild(view, "saveButton").enabled)
            editor.name = " Late Night Sci-Fi "
            verify(sheetChild(view, "saveButton").enabled)

            sheetChild(view, "genre:Science Fiction").toggle()
            sheetChild(view, "genre:Science Fiction").toggled()
            sheetChild(view, "movieRating:R").toggle()
            sheetChild(view, "movieRating:R").toggled()
            verify(sheetChild(view, "genre:Science Fiction").checked)
            verify(!sheetChild(view, "genre:Drama").checked)
            compare(editor.selectedGenres, ["Science Fiction"])

            // Titles: the typed text matches in any case; Return takes the candidate's own spelling.
            const titles = findChild(sheetView, "movieTitlesSection")
            titles.searchField.text = "ALIEN"
            // In the store's order.
            compare(titles.suggestions, ["Alien", "alien nation", "Aliens"])
            titles.searchField.accepted()
            compare(editor.selectedMovieTitles, ["Alien"])
            compare(titles.searchField.text, "")
            // A title already chosen is neither offered nor added twice; the typed text stays.
            titles.searchField.text = "alien"
            compare(titles.suggestions, ["alien nation", "Aliens"])
            titles.searchField.text = "Alien"
            titles.searchField.accepted()
            compare(editor.selectedMovieTitles, ["Alien"])
            compare(titles.searchField.text, "Alien")
            titles.searchField.text = ""

            // Actors: clicking a suggestion adds it and clears the field.
            const actors = findChild(sheetView, "actorsSection")
            actors.searchField.text = "  weaver "
            compare(actors.suggestions, ["Sigourney Weaver"])
            tryVerify(() => findAll(actors, "suggestion").length > 0)
            const row = findAll(actors, "suggestion")[0]
            verify(row)
            row.clicked()
            compare(editor.selectedActors, ["Sigourney Weaver"])
            compare(actors.searchField.text, "")
            // A value outside the library is added as typed (without the spaces around it).
            actors.searchField.text = " Someone New "
            actors.searchField.accepted()
            compare(editor.selectedActors, ["Sigourney Weaver", "Someone New"])

            editor.addPaths(["file:///srv/films", "file:///srv/extra/one.mp4", "file:///srv/films"])
            compare(editor.mediaPaths, ["/srv/films", "/srv/extra/one.mp4"])
            snapshot("channels-video-editor")
            findChild(sheetView, "editorScroll").contentItem.contentY = 900
            actors.searchField.text = "a"
            snapshot("channels-video-editor-chips")
            actors.searchField.text = ""

            sheetChild(view, "saveButton").clicked()
            tryVerify(() => !view.sheet.visible, 15000)
            tryCompare(view.model.videoChannels, "length", 1)
            const id = view.model.videoChannels[0].id
            const stored = ChannelFixtures.channel(services.mainModel, id)
            compare(stored.name, " Late Night Sci-Fi ")
            compare(stored.channelType, "video")
            compare(stored.genres, ["Science Fiction"])
            compare(stored.movieRatings, ["R"])
            compare(stored.movieTitles, ["Alien"])
            compare(stored.actors, ["Sigourney Weaver", "Someone New"])
            compare(stored.mediaPaths, ["/srv/films", "/srv/extra/one.mp4"])
            compare(stored.seed, 0)
            compare(stored.slideInterval, 10)
            compare(view.model.videoChannels[0].summary,
                    "Genres: Science Fiction \u2022 Actors: Sigourney Weaver, Someone New \u2022 2 explicit path(s)")
            // Science fiction rated R titled Alien with Sigourney Weaver: only Alien plays.
            tryVerify(() => ChannelFixtures.scheduleLength(services.mainModel, id) > 0, 15000)
            compare(scheduledTitles(id, "movie"), ["Alien"])
            compare(servedTitles(id), ["Alien"])
            compare(services.servedCurrent(id).title, "Alien")
            snapshot("channels-list")

            // Editing: turning movies off empties the chosen titles but keeps the ratings.
            findChild(view, "editButton").clicked()
            tryVerify(() => view.sheet.opened)
            const edit = view.model.editor
            compare(view.model.editStateId, "edit-" + id)
            compare(sheetChild(view, "editorTitle").text, "Edit Channel")
            verify(sheetChild(view, "refreshButton").visible)
            tryVerify(() => !edit.isLoading, 10000)
            compare(edit.selectedMovieTitles, ["Alien"])
            edit.includeMovies = false
            compare(edit.selectedMovieTitles, [])
            verify(!findChild(view.sheet.contentItem.item, "movieRatingsSection").visible)
            // Only films carry genres here: with movies off none is offered and none stays chosen.
            tryVerify(() => edit.availableGenres.length === 0, 10000)
            compare(edit.selectedGenres, [])
            verify(sheetChild(view, "noGenresText").visible)
            sheetChild(view, "refreshButton").clicked()
            tryVerify(() => edit.showingRefreshAlert, 15000)
            verify(edit.refreshAlertMessage.match(/^Programming schedule refreshed with \d+ programs\.$/))
            snapshot("channels-video-refreshed")
            edit.showingRefreshAlert = false
            edit.save()
            tryVerify(() => !view.sheet.visible, 15000)
            const updated = ChannelFixtures.channel(services.mainModel, id)
            compare(updated.id, id)
            compare(updated.includeMovies, false)
            compare(updated.movieTitles, [])
            compare(updated.movieRatings, ["R"])
            compare(updated.genres, [])
            // Shows only, and the library has none: the programme made anew is empty.
            tryVerify(() => ChannelFixtures.scheduleLength(services.mainModel, id) === 0, 15000)
            compare(services.servedProgramme(id).items.length, 0)

            // Films again, now Drama by anyone: the programme follows to the two dramas.
            findChild(view, "editButton").clicked()
            tryVerify(() => view.sheet.opened)
            const drama = view.model.editor
            tryVerify(() => !drama.isLoading, 10000)
            drama.includeMovies = true
            tryVerify(() => drama.availableGenres.includes("Drama") && sheetChild(view, "genre:Drama") !== null, 10000)
            sheetChild(view, "genre:Drama").toggle()
            sheetChild(view, "genre:Drama").toggled()
            drama.removeItem("actors", "Sigourney Weaver")
            drama.removeItem("actors", "Someone New")
            compare(drama.selectedActors, [])
            drama.save()
            tryVerify(() => !view.sheet.visible, 15000)
            compare(ChannelFixtures.channel(services.mainModel, id).genres, ["Drama"])
            tryVerify(() => ChannelFixtures.scheduleLength(services.mainModel, id) > 0, 15000)
            compare(scheduledTitles(id, "movie"), ["Heat", "alien nation"])
            compare(servedTitles(id), ["Heat", "alien nation"])

            // Delete asks first; confirmed, the channel and its programming go.
            findChild(view, "deleteButton").clicked()
            tryVerify(() => view.deleteAlert.opened)
            compare(view.deleteAlert.title, "Delete Channel")
            compare(ChannelFixtures.channelIds(services.mainModel).length, 1, "the trash deleted without asking")
            findChild(view.deleteAlert.footer, "confirmDeleteButton").clicked()
            tryCompare(view.model, "hasChannels", false, 15000)
            compare(ChannelFixtures.channelIds(services.mainModel).length, 0)
            verifyProgrammeGone(id)
        }

        function test_2_listOrderSummariesAndCancel() {
            ChannelFixtures.removeAllChannels(services.mainModel)
            ChannelFixtures.addChannel(services.mainModel, { name: "Channel 10", channelType: "video" })
            ChannelFixtures.addChannel(services.mainModel, { name: "channel 2", channelType: "video" })
            ChannelFixtures.addChannel(services.mainModel, { name: "Channel 1", channelType: "video" })
            ChannelFixtures.addChannel(services.mainModel, { name: "Slides", channelType: "photo", mediaPaths: ["/srv/pics"], slideInterval: 7.9 })
            const view = openScreen()
            compare(view.model.videoChannels.map(c => c.name), ["Channel 1", "channel 2", "Channel 10"])
            compare(view.model.videoChannels[0].summary, "All media")
            compare(view.model.photoChannels[0].summary, "1 folder(s) \u2022 7s interval")
            compare(findChild(findChild(view, "musicSection"), "emptyText").text, "No music channels configured")
            snapshot("channels-sections")

            // Edit then Cancel leaves the channel as it was and drops the sheet's look-ups.
            const id = view.model.videoChannels[0].id
            const before = ChannelFixtures.channel(services.mainModel, id)
            view.model.editChannel(id)
            tryVerify(() => view.sheet.opened)
            const editor = view.model.editor
            editor.name = "Changed"
            editor.includeShows = false
            editor.includeShows = true
            editor.cancel()
            verify(view.model.editor === null)
            tryVerify(() => !view.sheet.visible)
            compare(ChannelFixtures.channel(services.mainModel, id), before)

            // Escape gives up the edit as Cancel does, also while a field has the keyboard; the
            // sheet opens again afterwards.
            view.model.editChannel(id)
            tryVerify(() => view.sheet.opened)
            const escaped = view.model.editor
            escaped.name = "Changed again"
            sheetChild(view, "nameField").forceActiveFocus()
            tryVerify(() => sheetChild(view, "nameField").activeFocus)
            keyClick(Qt.Key_Escape)
            tryVerify(() => view.model.editor === null)
            tryVerify(() => !view.sheet.visible)
            compare(ChannelFixtures.channel(services.mainModel, id), before)
            view.model.editChannel(id)
            tryVerify(() => view.sheet.opened)
            view.model.editor.cancel()
            tryVerify(() => !view.sheet.visible)

            // Deleting a channel that is gone already reports it.
            ChannelFixtures.removeAllChannels(services.mainModel)
            view.model.deleteChannel(id)
            tryVerify(() => view.errorAlert.opened, 10000)
            compare(findChild(view.errorAlert, "errorText").text, "Channel not found: " + id)
            snapshot("channels-error")
            view.errorAlert.accept()
            tryVerify(() => !view.model.showingError)
        }

        function test_3_musicChannelLifecycle() {
            ChannelFixtures.removeAllChannels(services.mainModel)
            const songIds = ChannelFixtures.seedMusicLibrary(services.mainModel)
            const view = openScreen()
            verify(view.model.hasMusicInLibrary)
            const sheetView = openEditor(view, "music")
            const editor = view.model.editor
            compare(sheetChild(view, "editorTitle").text, "New Music Channel")
            verify(!sheetChild(view, "refreshButton").visible)
            tryVerify(() => !editor.isLoading, 10000)
            compare(editor.availableGenres, ["Hard Bop", "Jazz"])
            editor.name = "Jazz Hour"

            const artists = findChild(sheetView, "artistsSection")
            artists.searchField.text = " MILES "
            compare(artists.suggestionRows.map(r => r.title), ["Miles Davis"])
            tryVerify(() => findAll(artists, "suggestion").length > 0)
            findAll(artists, "suggestion")[0].clicked()
            compare(editor.artistChips.map(c => c.title), ["Miles Davis"])
            compare(artists.searchField.text, "")
            artists.searchField.text = "miles"
            compare(artists.suggestionRows.length, 0)
            artists.searchField.text = ""

            // An album is found by its artist's name as well as its title.
            const albums = findChild(sheetView, "albumsSection")
            albums.searchField.text = "coltrane"
            compare(albums.suggestionRows.map(r => r.title), ["Blue Train"])
            tryVerify(() => findAll(albums, "suggestion").length > 0)
            findAll(albums, "suggestion")[0].clicked()
            compare(editor.albumChips.map(c => c.title), ["Blue Train \u2014 John Coltrane"])

            const songs = findChild(sheetView, "songsSection")
            songs.searchField.text = "  "
            compare(editor.songRows.length, 0)
            songs.searchField.text = "green"
            tryVerify(() => editor.songRows.length === 1, 10000)
            compare(editor.songRows[0].subtitle, "Miles Davis \u2014 Kind of Blue")
            songs.searchField.text = "blue in"
            tryVerify(() => editor.songRows.length === 1 && editor.songRows[0].title === "Blue in Green", 10000)
            tryVerify(() => findAll(songs, "suggestion").length > 0)
            findAll(songs, "suggestion")[0].clicked()
            compare(editor.songChips.map(c => c.title), ["Blue in Green \u2014 Miles Davis"])
            compare(songs.searchField.text, "")
            snapshot("channels-music-editor")

            editor.save()
            tryVerify(() => !view.sheet.visible, 15000)
            const id = view.model.musicChannels[0].id
            const stored = ChannelFixtures.channel(services.mainModel, id)
            compare(stored.channelType, "music")
            compare(stored.artistIds.length, 1)
            compare(stored.albumIds.length, 1)
            compare(stored.songIds, [songIds["Blue in Green"]])
            compare(stored.includeMovies, true)
            compare(view.model.musicChannels[0].summary, "1 artist(s) \u2022 1 album(s) \u2022 1 song(s)")
            // Miles Davis's songs, the album Blue Train and Blue in Green: the whole library plays.
            tryVerify(() => ChannelFixtures.scheduleLength(services.mainModel, id) > 0, 15000)
            const everySong = ["Blue in Green", "Moment's Notice", "So What"]
            compare(scheduledTitles(id, "song"), everySong)
            compare(servedTitles(id), everySong)
            const onAir = services.servedCurrent(id)
            compare(onAir.mediaType, "song")
            verify(everySong.includes(onAir.title))

            // Edited down to one genre: only that genre's song plays, from the schedule made anew.
            view.model.editChannel(id)
            tryVerify(() => view.sheet.opened)
            const narrowed = view.model.editor
            tryVerify(() => !narrowed.isLoading && narrowed.songChips.length === 1, 10000)
            narrowed.removeArtist(stored.artistIds[0])
            narrowed.removeAlbum(stored.albumIds[0])
            narrowed.removeSong(songIds["Blue in Green"])
            sheetChild(view, "genre:Hard Bop").toggle()
            sheetChild(view, "genre:Hard Bop").toggled()
            compare(narrowed.selectedGenres, ["Hard Bop"])
            snapshot("channels-music-editor-genre")
            narrowed.save()
            tryVerify(() => !view.sheet.visible, 15000)
            compare(ChannelFixtures.channel(services.mainModel, id).genres, ["Hard Bop"])
            tryVerify(() => distinct(ChannelFixtures.schedule(services.mainModel, id).map(p => p.title))
                      .join("|") === "Moment's Notice", 15000)
            compare(scheduledTitles(id, "song"), ["Moment's Notice"])
            compare(servedTitles(id), ["Moment's Notice"])

            // A stored channel with a song that is gone and a genre the library does not offer.
            const other = ChannelFixtures.addChannel(services.mainModel, {
                name: "Stored", channelType: "music", genres: ["Jazz", "Bebop"],
                songIds: [987654, songIds["So What"]], artistIds: stored.artistIds })
            // Saved before anything is loaded: nothing of the channel is lost.
            view.model.editChannel(other)
            tryVerify(() => view.sheet.opened)
            view.model.editor.save()
            tryVerify(() => !view.sheet.visible, 15000)
            let again = ChannelFixtures.channel(services.mainModel, other)
            compare(again.songIds, [987654, songIds["So What"]])
            compare(again.artistIds, stored.artistIds)
            // Jazz by Miles Davis, and So What: the song that is gone plays no part.
            compare(scheduledTitles(other, "song"), ["Blue in Green", "So What"])

            // Once loaded, the missing song is gone and the unknown genre stays chosen.
            view.model.editChannel(other)
            tryVerify(() => view.sheet.opened)
            const edit = view.model.editor
            compare(sheetChild(view, "editorTitle").text, "Edit Music Channel")
            tryVerify(() => edit.songChips.length === 1 && !edit.isLoading, 10000)
            compare(edit.songChips[0].title, "So What \u2014 Miles Davis")
            compare(edit.artistChips.map(c => c.title), ["Miles Davis"])
            verify(sheetChild(view, "genre:Bebop") === null)
            edit.removeArtist(stored.artistIds[0])
            edit.sortOrder = 1
            edit.save()
            tryVerify(() => !view.sheet.visible, 15000)
            again = ChannelFixtures.channel(services.mainModel, other)
            compare(again.songIds, [songIds["So What"]])
            compare(again.artistIds, [])
            compare(again.genres.sort(), ["Bebop", "Jazz"])
            compare(again.sortOrder, "Alphabetical")
            // Without the artist every Jazz song plays, by artist, album and title, over and over.
            compare(scheduledTitles(other, "song"), everySong)
            compare(ChannelFixtures.schedule(services.mainModel, other).slice(0, 4).map(p => p.title),
                    ["Moment's Notice", "Blue in Green", "So What", "Moment's Notice"])
            compare(servedTitles(other), everySong)

            // Deleting "Jazz Hour" (listed first) takes its programme away; the other keeps its own.
            compare(view.model.musicChannels[0].id, id)
            findAll(view, "deleteButton")[0].clicked()
            tryVerify(() => view.deleteAlert.opened)
            verify(view.model.deleteMessage.indexOf("\u201cJazz Hour\u201d") >= 0, view.model.deleteMessage)
            findChild(view.deleteAlert.footer, "confirmDeleteButton").clicked()
            tryCompare(view.model.musicChannels, "length", 1, 15000)
            verifyProgrammeGone(id)
            compare(scheduledTitles(other, "song"), everySong)
        }

        function test_4_photoChannelFoldersAndKeptAlbums() {
            ChannelFixtures.removeAllChannels(services.mainModel)
            const slides = services.makeFolder("Slides")
            ChannelFixtures.makeSlideLocation(services.mainModel, slides)
            const view = openScreen()
            openEditor(view, "photo")
            const editor = view.model.editor
            compare(sheetChild(view, "editorTitle").text, "New Photo Channel")
            compare(sheetChild(view, "intervalLabel").text, "10 seconds per slide")
            verify(sheetChild(view, "albumAccessNotice").visible)
            verify(!sheetChild(view, "saveButton").enabled)
            const accessSymbol = sheetChild(view, "albumAccessSymbol")
            compare(accessSymbol.symbol, "exclamationmark.triangle")
            compare(accessSymbol.status, Image.Ready)
            editor.name = "Holidays"
            editor.addFolders(["file:///srv/photos", "file:///srv/photos", "file://" + slides + "/Beach"])
            compare(editor.mediaPaths, ["/srv/photos", slides + "/Beach"])
            editor.removeFolder(0)
            editor.slideInterval = 12
            snapshot("channels-photo-editor")
            editor.save()
            tryVerify(() => !view.sheet.visible, 15000)
            const id = view.model.photoChannels[0].id
            let stored = ChannelFixtures.channel(services.mainModel, id)
            compare(stored.mediaPaths, [slides + "/Beach"])
            compare(stored.slideInterval, 12)
            compare(stored.albumIdentifiers, [])

            // The slide show is the folder's pictures; a photo channel has no programme list.
            const beach = ["/Slides/Beach/sand.jpg", "/Slides/Beach/waves.jpg"]
            compare(ChannelFixtures.photoSlides(services.mainModel, id).sort(), beach)
            let onAir = services.servedCurrent(id)
            compare(onAir.error, "")
            compare(onAir.mediaType, "photo")
            verify(beach.includes(onAir.filePath), onAir.filePath)
            compare(ChannelFixtures.scheduleLength(services.mainModel, id), 0)
            compare(services.servedProgramme(id).items.length, 0)

            // Another folder chosen in the editor: the slide show follows at once.
            view.model.editChannel(id)
            tryVerify(() => view.sheet.opened)
            const refolder = view.model.editor
            compare(refolder.mediaPaths, [slides + "/Beach"])
            refolder.removeFolder(0)
            refolder.addFolders(["file://" + slides + "/Snow"])
            refolder.save()
            tryVerify(() => !view.sheet.visible, 15000)
            compare(ChannelFixtures.channel(services.mainModel, id).mediaPaths, [slides + "/Snow"])
            compare(ChannelFixtures.photoSlides(services.mainModel, id), ["/Slides/Snow/peak.jpg"])
            onAir = services.servedCurrent(id)
            compare(onAir.filePath, "/Slides/Snow/peak.jpg")
            compare(onAir.title, "peak.jpg")

            // Without a photo library the stored albums cannot be shown, but they are kept.
            const other = ChannelFixtures.addChannel(services.mainModel, {
                name: "Albums", channelType: "photo", albumIdentifiers: ["ALBUM-1", "ALBUM-2"], slideInterval: 7.9 })
            view.model.editChannel(other)
            tryVerify(() => view.sheet.opened)
            compare(sheetChild(view, "editorTitle").text, "Edit Photo Channel")
            compare(view.model.editor.slideInterval, 7)
            view.model.editor.name = "Albums renamed"
            view.model.editor.save()
            tryVerify(() => !view.sheet.visible, 15000)
            stored = ChannelFixtures.channel(services.mainModel, other)
            compare(stored.name, "Albums renamed")
            compare(stored.albumIdentifiers, ["ALBUM-1", "ALBUM-2"])
            compare(stored.slideInterval, 7)

            view.model.deleteChannel(other)
            tryCompare(view.model.photoChannels, "length", 1, 15000)

            // Deleted: no slide is served any more.
            view.model.deleteChannel(id)
            tryCompare(view.model.photoChannels, "length", 0, 15000)
            compare(ChannelFixtures.photoSlides(services.mainModel, id), [])
            verifyProgrammeGone(id)
        }

        function test_5_photoChannelAlbumSearchAndChips() {
            ChannelFixtures.removeAllChannels(services.mainModel)
            verify(ChannelFixtures.makePhotoLibrary(services.mainModel))
            const view = openScreen()
            openEditor(view, "photo")
            const editor = view.model.editor
            tryVerify(() => editor.albumAccessGranted, 5000)
            verify(!sheetChild(view, "albumAccessNotice").visible)
            verify(sheetChild(view, "albumSearchField").visible)
            editor.name = "Trips"

            // Typed through the field, then replaced: only the latest search's result stays.
            const field = sheetChild(view, "albumSearchField")
            field.forceActiveFocus()
            keyClick(Qt.Key_E)
            keyClick(Qt.Key_Backspace)
            keyClick(Qt.Key_T)
            keyClick(Qt.Key_R)
            editor.albumSearchText = "Été"
            editor.albumSearchText = " trip\t"
            const titles = () => editor.albumResults.map(a => a.title).sort()
            tryVerify(() => titles().join("|") === "Trip 1|Trip 10|trip 2", 15000)
            wait(200)
            compare(titles(), ["Trip 1", "Trip 10", "trip 2"])
            const trip1 = editor.albumResults.find(a => a.title === "Trip 1")
            compare(trip1.count, 2)
            tryVerify(() => findAll(view.sheet.contentItem, "albumResult").length === 3)

            // Clicking a row adds its chip and clears the search.
            const row = findAll(view.sheet.contentItem, "albumResult").find(r => r.entry.title === "Trip 10")
            const trip10 = row.entry.localIdentifier
            mouseClick(row)
            tryCompare(editor.selectedAlbums, "length", 1)
            compare(editor.selectedAlbums[0].title, "Trip 10")
            compare(editor.albumSearchText, "")
            compare(editor.albumResults.length, 0)
            verify(!sheetChild(view, "albumResults").visible)
            tryVerify(() => findAll(view.sheet.contentItem, "albumChip").length === 1)
            compare(findAll(view.sheet.contentItem, "albumChip")[0].text, "Trip 10")

            // A selected album is no longer offered; a second one is added, then removed again.
            editor.albumSearchText = "TRIP"
            tryVerify(() => titles().join("|") === "Trip 1|trip 2", 15000)
            editor.addAlbum(editor.albumResults.find(a => a.title === "trip 2"))
            compare(editor.selectedAlbums.map(a => a.title), ["Trip 10", "trip 2"])
            snapshot("channels-photo-editor-albums")
            editor.removeAlbum(editor.selectedAlbums[1].localIdentifier)
            compare(editor.selectedAlbums.map(a => a.title), ["Trip 10"])

            // Blank text clears the results without searching.
            editor.albumSearchText = "trip"
            tryVerify(() => editor.albumResults.length === 2, 15000)
            editor.albumSearchText = " \t "
            compare(editor.albumResults.length, 0)
            // A search still on its way when the text is cleared never fills the list afterwards.
            editor.albumSearchText = "trip"
            editor.albumSearchText = ""
            editor.albumSearchText = "Trip 1"
            editor.albumSearchText = ""
            wait(500)
            compare(editor.albumResults.length, 0)

            editor.save()
            tryVerify(() => !view.sheet.visible, 15000)
            const id = view.model.photoChannels[0].id
            compare(ChannelFixtures.channel(services.mainModel, id).albumIdentifiers, [trip10])
            const trip10Slides = ChannelFixtures.albumSlides(services.mainModel, trip10)
            compare(trip10Slides.length, 1)
            compare(ChannelFixtures.photoSlides(services.mainModel, id), trip10Slides)
            compare(services.servedCurrent(id).filePath, trip10Slides[0])

            // Stored albums come back as chips with their titles; a vanished one as "Unknown Album".
            const other = ChannelFixtures.addChannel(services.mainModel, {
                name: "Mixed", channelType: "photo", albumIdentifiers: ["GONE", trip10], slideInterval: 10 })
            view.model.editChannel(other)
            tryVerify(() => view.sheet.opened)
            const edit = view.model.editor
            tryVerify(() => edit.selectedAlbums.length === 2, 15000)
            compare(edit.selectedAlbums.map(a => a.title), ["Unknown Album", "Trip 10"])
            edit.removeAlbum("GONE")

            // Losing access switches the section to its notice at once.
            ChannelFixtures.setPhotoAccess(services.mainModel, false)
            tryVerify(() => sheetChild(view, "albumAccessNotice").visible, 5000)
            verify(!sheetChild(view, "albumSearchField").visible)
            ChannelFixtures.setPhotoAccess(services.mainModel, true)
            tryVerify(() => !sheetChild(view, "albumAccessNotice").visible, 5000)

            edit.save()
            tryVerify(() => !view.sheet.visible, 15000)
            compare(ChannelFixtures.channel(services.mainModel, other).albumIdentifiers, [trip10])

            // Another album chosen in the editor: the slide show follows; deleted, it is gone.
            view.model.editChannel(id)
            tryVerify(() => view.sheet.opened)
            const realbum = view.model.editor
            tryVerify(() => realbum.selectedAlbums.length === 1, 15000)
            realbum.albumSearchText = "trip 2"
            tryVerify(() => realbum.albumResults.length === 1, 15000)
            const trip2 = realbum.albumResults[0].localIdentifier
            realbum.addAlbum(realbum.albumResults[0])
            realbum.removeAlbum(trip10)
            realbum.save()
            tryVerify(() => !view.sheet.visible, 15000)
            const trip2Slides = ChannelFixtures.albumSlides(services.mainModel, trip2)
            compare(trip2Slides.length, 1)
            verify(trip2Slides[0] !== trip10Slides[0])
            compare(ChannelFixtures.photoSlides(services.mainModel, id), trip2Slides)
            compare(services.servedCurrent(id).filePath, trip2Slides[0])
            view.model.deleteChannel(id)
            tryCompare(view.model.photoChannels, "length", 1, 15000)
            compare(ChannelFixtures.photoSlides(services.mainModel, id), [])
            verifyProgrammeGone(id)
            ChannelFixtures.setPhotoAccess(services.mainModel, false)
        }
    }
}
